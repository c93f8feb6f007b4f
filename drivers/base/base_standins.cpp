// The driver model's start-up step. Stand-in: no buses or devices yet.
extern "C" void driver_init(void) {}
