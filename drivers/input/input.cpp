// The input core as far as the console keyboard needs it: devices and
// handlers meet through handles, events go from a device to its open
// handles, and output events (lights, tones, repeat rates) go back to the
// device's own event routine. No device driver registers yet; the key
// events of a keyboard come through input_event.
#include <vexlo/errno.h>
#include <vexlo/input.h>
#include <vexlo/mutex.h>

namespace {

DEFINE_MUTEX(input_mutex);  // input_dev_list, input_handler_list, every h_list
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);

bool id_matches(const struct input_device_id *id, const struct input_dev *dev)
{
    if (id->flags & INPUT_DEVICE_ID_MATCH_EVBIT)
        for (unsigned i = 0; i < BITS_TO_LONGS(EV_CNT); i++)
            if ((id->evbit[i] & dev->evbit[i]) != id->evbit[i])
                return false;
    return true;
}

void attach(struct input_handler *handler, struct input_dev *dev)
{
    for (const struct input_device_id *id = handler->id_table; id && id->flags; id++)
        if (id_matches(id, dev) && (!handler->match || handler->match(handler, dev))) {
            (void)handler->connect(handler, dev, id);
            return;
        }
}

}  // namespace

extern "C" {

int input_register_handler(struct input_handler *handler)
{
    vx::mutex_guard guard(input_mutex);
    INIT_LIST_HEAD(&handler->h_list);
    list_add_tail(&handler->node, &input_handler_list);
    struct input_dev *dev;
    list_for_each_entry(dev, &input_dev_list, node) attach(handler, dev);
    return 0;
}

void input_unregister_handler(struct input_handler *handler)
{
    vx::mutex_guard guard(input_mutex);
    struct input_handle *handle, *next;
    list_for_each_entry_safe(handle, next, &handler->h_list, h_node) handler->disconnect(handle);
    list_del(&handler->node);
}

// Called with the input core's mutex held (from a handler's connect).
int input_register_handle(struct input_handle *handle)
{
    unsigned long flags;
    spin_lock_irqsave(&handle->dev->event_lock, flags);
    list_add_tail(&handle->d_node, &handle->dev->h_list);
    spin_unlock_irqrestore(&handle->dev->event_lock, flags);
    list_add_tail(&handle->h_node, &handle->handler->h_list);
    if (handle->handler->start)
        handle->handler->start(handle);
    return 0;
}

void input_unregister_handle(struct input_handle *handle)
{
    list_del(&handle->h_node);
    unsigned long flags;
    spin_lock_irqsave(&handle->dev->event_lock, flags);
    list_del(&handle->d_node);
    spin_unlock_irqrestore(&handle->dev->event_lock, flags);
}

int input_open_device(struct input_handle *handle)
{
    handle->open++;
    return 0;
}

void input_close_device(struct input_handle *handle) { handle->open--; }

int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *, void *))
{
    int ret = 0;
    struct input_handle *handle;
    list_for_each_entry(handle, &handler->h_list, h_node)
    {
        ret = fn(handle, data);
        if (ret)
            break;
    }
    return ret;
}

// An output event: the device keeps the state it was told and passes the
// event to its own routine.
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    struct input_dev *dev = handle->dev;
    if (type >= EV_CNT || !test_bit(type, dev->evbit))
        return;
    if (type == EV_LED && code < LED_CNT) {
        if (value)
            __set_bit(code, dev->led);
        else
            __clear_bit(code, dev->led);
    } else if (type == EV_REP && code <= REP_PERIOD) {
        dev->rep[code] = value;
    }
    if (dev->event)
        dev->event(dev, type, code, value);
}

// An event from the device, handed to every open handle with interrupts off.
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    if (type >= EV_CNT || !test_bit(type, dev->evbit))
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    struct input_handle *handle;
    list_for_each_entry(handle, &dev->h_list, d_node) if (handle->open) handle->handler->event(handle, type, code,
                                                                                               value);
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
    return dev->getkeycode ? dev->getkeycode(dev, ke) : -EINVAL;
}

int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke)
{
    unsigned int old;
    return dev->setkeycode ? dev->setkeycode(dev, ke, &old) : -EINVAL;
}

int input_register_device(struct input_dev *dev)
{
    spin_lock_init(&dev->event_lock);
    INIT_LIST_HEAD(&dev->h_list);
    __set_bit(EV_SYN, dev->evbit);
    vx::mutex_guard guard(input_mutex);
    list_add_tail(&dev->node, &input_dev_list);
    struct input_handler *handler;
    list_for_each_entry(handler, &input_handler_list, node) attach(handler, dev);
    return 0;
}

void input_unregister_device(struct input_dev *dev)
{
    vx::mutex_guard guard(input_mutex);
    struct input_handle *handle, *next;
    list_for_each_entry_safe(handle, next, &dev->h_list, d_node) handle->handler->disconnect(handle);
    list_del(&dev->node);
}

}  // extern "C"
