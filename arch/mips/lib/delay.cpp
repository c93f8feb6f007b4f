// The common microsecond wait: the calibrated delay loop.
extern "C" {

void __udelay(unsigned long us);

void udelay(unsigned long usecs) { __udelay(usecs); }

}  // extern "C"
