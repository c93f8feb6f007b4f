/* Device numbers: the major number in the top 12 bits, the minor in the
 * low 20; major 0 means no number. */
#pragma once

#include <vexlo/types.h>

typedef u32 dev_t;

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) ((dev_t)(((ma) << MINORBITS) | (mi)))
