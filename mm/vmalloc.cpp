// vmalloc start-up.
#include <vexlo/mm.h>

extern "C" void vmalloc_init(void) {}
