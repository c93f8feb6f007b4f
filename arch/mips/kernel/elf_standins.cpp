// Processor services of the program loaders not yet provided by the process
// layer (weak: the real ones replace them).
#include <asm/ptrace.h>
#include <vexlo/binfmts.h>
#include <vexlo/compiler.h>

struct arch_elf_state;

extern "C" {

__weak unsigned long arch_align_stack(unsigned long sp) { return sp & ~0xful; }
__weak void flush_thread(void) {}
}  // extern "C"
