// The entropy pool's start-up step. Stand-in.
extern "C" void random_int_secret_init(void) {}
