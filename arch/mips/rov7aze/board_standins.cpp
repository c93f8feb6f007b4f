// Device set-up that start-up calls before it exists. Stand-ins.
#include <asm/rov7aze.h>

extern "C" {

void genet_pdata_defaults(void) {}

}  // extern "C"
