// Test module carrying a relocation type the loader does not apply (a call
// hint of position-independent code, which modules never are).
#include <vexlo/module.h>

asm(".pushsection .data.modtest_reloc,\"aw\"\n"
    "modtest_reloc_word: .word 0\n"
    ".reloc modtest_reloc_word, R_MIPS_JALR, printk\n"
    ".popsection\n");

static int modtest_reloc_init(void) { return 0; }

module_init(modtest_reloc_init);
