/* Static branches: sites in the code rewritten between a NOP and a jump. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct static_key;

struct jump_entry {
    u32 code;
    u32 target;
    u32 key;
};

enum jump_label_type { JUMP_LABEL_NOP = 0, JUMP_LABEL_JMP = 1 };

#include <vexlo/mutex.h>

__BEGIN_C
extern struct mutex text_mutex;
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void jump_label_init(void);
void get_online_cpus(void);
void put_online_cpus(void);
__END_C
