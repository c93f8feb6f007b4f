// Steps of the root mounting and library containers that
// start-up calls before they exist. Stand-ins; the library ones are weak so
// the real ones replace them without an edit here.
#include <vexlo/compiler.h>
#include <vexlo/interrupt.h>

extern "C" {

void prepare_namespace(void) {}
__weak void idr_init_cache(void) {}
__weak void radix_tree_init(void) {}

}  // extern "C"
