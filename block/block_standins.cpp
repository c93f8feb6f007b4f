// The I/O-scheduler module request. Stand-in: no modules.
extern "C" void load_default_elevator_module(void) {}
