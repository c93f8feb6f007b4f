"""Profiling a benchmark run: with VEXLO_PROFILE_DIR set (`make bench
PROFILE=DIR`), the runners pass the model --profile=DIR/NAME.prof, the
guest instructions per function of the whole run."""
import os


def model_args(name):
    d = os.environ.get("VEXLO_PROFILE_DIR")
    if not d:
        return []
    os.makedirs(d, exist_ok=True)
    return [f"--profile={os.path.join(os.path.abspath(d), name)}.prof"]
