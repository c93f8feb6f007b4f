#include <vexlo/ktest.h>
