// LED triggers without an LED core: a trigger is created as nothing, and
// events to it go nowhere (as to a missing trigger).
#include <vexlo/types.h>

struct led_trigger;

extern "C" {

__attribute__((weak)) void led_trigger_register_simple(const char *name, struct led_trigger **trigger)
{
    *trigger = nullptr;
}

__attribute__((weak)) void led_trigger_unregister_simple(struct led_trigger *trigger) {}

__attribute__((weak)) void led_trigger_event(struct led_trigger *trigger, int brightness) {}

}  // extern "C"
