// Rewrites one jump-label site: a J to the target when enabled, a NOP when
// disabled.
#include <asm/cacheflush.h>
#include <vexlo/jump_label.h>

extern "C" {

void arch_jump_label_transform(struct jump_entry *e, enum jump_label_type type)
{
    u32 code = e->code, target = e->target;
    // J reaches only its own 256 MB region, and only word addresses.
    if (((code + 4) ^ target) & 0xf0000000u || (target & 3))
        __builtin_trap();
    u32 insn = type == JUMP_LABEL_JMP ? 0x08000000u | ((target & 0x0fffffffu) >> 2) : 0u;
    get_online_cpus();
    mutex_lock(&text_mutex);
    *reinterpret_cast<volatile u32 *>(code) = insn;
    flush_icache_range(code, code + 4);
    mutex_unlock(&text_mutex);
    put_online_cpus();
}

}  // extern "C"
