"""The kernel's fault reports on a console: every boot runner fails a run
whose console shows a warning, a BUG or an oops that the test did not ask
for.

A report is allowed when a caller's allow pattern matches its line, or when
it falls between a line ending in "# expect fault" and one ending in
"# expect fault end", which an in-kernel case or a user suite prints
around a fault it provokes on purpose, or when it is printed by an
in-kernel case listed in ktest_faults.list.
"""
import os
import re

FAULT = re.compile(r"WARNING:|BUG:|Oops|Kernel panic|Attempted to kill init|rcu_sched_state detected stalls")
BEGIN = "# expect fault"
END = "# expect fault end"


RESULT = re.compile(r"^ktest: (?:ok|not ok) \d+ (\S+)$")
CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ktest_faults.list")


def provoking_cases():
    """The in-kernel cases that provoke fault reports on purpose."""
    with open(CASES) as f:
        return {l.split("#")[0].strip() for l in f if l.split("#")[0].strip()}


def unexpected(out, allow=()):
    """The console lines that report a fault nobody expected. A report
    printed while an in-kernel case runs belongs to that case (its result
    line follows it) and is expected when the case is listed."""
    allowed = [re.compile(a) for a in allow]
    cases = provoking_cases()
    found = []
    pending = []
    inside = False
    for line in out.replace("\r\n", "\n").split("\n"):
        m = RESULT.match(line)
        if m:
            if m.group(1) not in cases:
                found += pending
            pending = []
            continue
        if line.rstrip().endswith(END):
            inside = False
            continue
        if line.rstrip().endswith(BEGIN):
            inside = True
            continue
        if inside or not FAULT.search(line):
            continue
        if any(a.search(line) for a in allowed):
            continue
        pending.append(line)
    return found + pending


def check(name, out, allow=()):
    """Prints the unexpected reports and returns 1, or returns 0."""
    bad = unexpected(out, allow)
    if not bad:
        return 0
    print(f"{name}: the console shows {len(bad)} unexpected fault report(s):")
    for line in bad[:20]:
        print(f"  {line}")
    return 1
