// A supply's files, one per property it reports ("type" for every supply),
// and its event variables, which carry every property value.
#include <vexlo/kstrtox.h>
#include <vexlo/mm.h>
#include <vexlo/power_supply.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

const char *const type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA"};
const char *const status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
const char *const charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast"};
const char *const health_text[] = {"Unknown",     "Good", "Overheat", "Dead", "Over voltage", "Unspecified failure",
                                   "Cold",        "Watchdog timer expire", "Safety timer expire"};
const char *const technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
const char *const capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
const char *const scope_text[] = {"Unknown", "System", "Device"};

template <size_t N> const char *word(const char *const (&table)[N], int v)
{
    // A driver's value outside the table is printed as a number instead of
    // reading past the table.
    return v >= 0 && size_t(v) < N ? table[v] : nullptr;
}

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
                                    size_t count);

#define PSY_ATTR(n) __ATTR(n, 0444, power_supply_show_property, power_supply_store_property)

struct device_attribute power_supply_attrs[] = {
    PSY_ATTR(status), PSY_ATTR(charge_type), PSY_ATTR(health), PSY_ATTR(present), PSY_ATTR(online),
    PSY_ATTR(authentic), PSY_ATTR(technology), PSY_ATTR(cycle_count), PSY_ATTR(voltage_max),
    PSY_ATTR(voltage_min), PSY_ATTR(voltage_max_design), PSY_ATTR(voltage_min_design), PSY_ATTR(voltage_now),
    PSY_ATTR(voltage_avg), PSY_ATTR(voltage_ocv), PSY_ATTR(voltage_boot), PSY_ATTR(current_max),
    PSY_ATTR(current_now), PSY_ATTR(current_avg), PSY_ATTR(current_boot), PSY_ATTR(power_now),
    PSY_ATTR(power_avg), PSY_ATTR(charge_full_design), PSY_ATTR(charge_empty_design), PSY_ATTR(charge_full),
    PSY_ATTR(charge_empty), PSY_ATTR(charge_now), PSY_ATTR(charge_avg), PSY_ATTR(charge_counter),
    PSY_ATTR(constant_charge_current), PSY_ATTR(constant_charge_current_max), PSY_ATTR(constant_charge_voltage),
    PSY_ATTR(constant_charge_voltage_max), PSY_ATTR(charge_control_limit), PSY_ATTR(charge_control_limit_max),
    PSY_ATTR(input_current_limit), PSY_ATTR(energy_full_design), PSY_ATTR(energy_empty_design),
    PSY_ATTR(energy_full), PSY_ATTR(energy_empty), PSY_ATTR(energy_now), PSY_ATTR(energy_avg),
    PSY_ATTR(capacity), PSY_ATTR(capacity_alert_min), PSY_ATTR(capacity_alert_max), PSY_ATTR(capacity_level),
    PSY_ATTR(temp), PSY_ATTR(temp_max), PSY_ATTR(temp_min), PSY_ATTR(temp_alert_min), PSY_ATTR(temp_alert_max),
    PSY_ATTR(temp_ambient), PSY_ATTR(temp_ambient_alert_min), PSY_ATTR(temp_ambient_alert_max),
    PSY_ATTR(time_to_empty_now), PSY_ATTR(time_to_empty_avg), PSY_ATTR(time_to_full_now),
    PSY_ATTR(time_to_full_avg), PSY_ATTR(type), PSY_ATTR(scope), PSY_ATTR(charge_term_current),
    PSY_ATTR(calibrate), PSY_ATTR(model_name), PSY_ATTR(manufacturer), PSY_ATTR(serial_number),
};
static_assert(sizeof(power_supply_attrs) / sizeof(power_supply_attrs[0]) == POWER_SUPPLY_PROP_COUNT);

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct power_supply *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    const auto off = static_cast<enum power_supply_property>(attr - power_supply_attrs);
    union power_supply_propval value;
    if (off == POWER_SUPPLY_PROP_TYPE) {
        value.intval = psy->desc->type;
    } else {
        ssize_t ret = power_supply_get_property(psy, off, &value);
        if (ret < 0) {
            if (ret != -ENODATA && ret != -ENODEV)
                dev_err(dev, "driver failed to report `%s' property: %zd\n", attr->attr.name, ret);
            return ret;
        }
    }
    const char *w = nullptr;
    switch (off) {
    case POWER_SUPPLY_PROP_STATUS: w = word(status_text, value.intval); break;
    case POWER_SUPPLY_PROP_CHARGE_TYPE: w = word(charge_type_text, value.intval); break;
    case POWER_SUPPLY_PROP_HEALTH: w = word(health_text, value.intval); break;
    case POWER_SUPPLY_PROP_TECHNOLOGY: w = word(technology_text, value.intval); break;
    case POWER_SUPPLY_PROP_CAPACITY_LEVEL: w = word(capacity_level_text, value.intval); break;
    case POWER_SUPPLY_PROP_TYPE: w = word(type_text, value.intval); break;
    case POWER_SUPPLY_PROP_SCOPE: w = word(scope_text, value.intval); break;
    case POWER_SUPPLY_PROP_MODEL_NAME:
    case POWER_SUPPLY_PROP_MANUFACTURER:
    case POWER_SUPPLY_PROP_SERIAL_NUMBER:
        return sprintf(buf, "%s\n", value.strval ? value.strval : "");
    default: break;
    }
    if (w)
        return sprintf(buf, "%s\n", w);
    return sprintf(buf, "%d\n", value.intval);
}

ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
                                    size_t count)
{
    struct power_supply *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    const auto off = static_cast<enum power_supply_property>(attr - power_supply_attrs);
    long long_val;
    int ret = kstrtol(buf, 10, &long_val);
    if (ret < 0)
        return ret;
    union power_supply_propval value;
    value.intval = int(long_val);
    ret = power_supply_set_property(psy, off, &value);
    return ret < 0 ? ret : count;
}

struct attribute *__power_supply_attrs[POWER_SUPPLY_PROP_COUNT + 1];

umode_t power_supply_attr_is_visible(struct kobject *kobj, struct attribute *attr, int attrno)
{
    struct device *dev = container_of(kobj, struct device, kobj);
    struct power_supply *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    umode_t mode = 0444;
    if (attrno == POWER_SUPPLY_PROP_TYPE)
        return mode;
    for (size_t i = 0; i < psy->desc->num_properties; i++) {
        if (psy->desc->properties[i] == attrno) {
            if (psy->desc->property_is_writeable &&
                power_supply_property_is_writeable(psy, static_cast<enum power_supply_property>(attrno)) > 0)
                mode |= 0200;
            return mode;
        }
    }
    return 0;
}

const struct attribute_group power_supply_attr_group = {
    .attrs = __power_supply_attrs,
    .is_visible = power_supply_attr_is_visible,
};

}  // namespace

extern "C" {

const struct attribute_group *power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

void power_supply_init_attrs(struct device_type *dev_type)
{
    dev_type->groups = power_supply_attr_groups;
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++)
        __power_supply_attrs[i] = &power_supply_attrs[i].attr;
}

int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct power_supply *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    if (!psy || !psy->desc)
        return 0;
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
    if (ret)
        return ret;
    char *prop_buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!prop_buf)
        return -ENOMEM;
    for (size_t j = 0; j < psy->desc->num_properties; j++) {
        const unsigned p = psy->desc->properties[j];
        if (p >= POWER_SUPPLY_PROP_COUNT)
            continue;
        struct device_attribute *attr = &power_supply_attrs[p];
        ret = power_supply_show_property(dev, attr, prop_buf);
        if (ret == -ENODEV || ret == -ENODATA) {
            ret = 0;
            continue;
        }
        if (ret < 0)
            break;
        char *line = strchr(prop_buf, '\n');
        if (line)
            *line = 0;
        char name[48];
        size_t k = 0;
        for (const char *s = attr->attr.name; *s && k < sizeof(name) - 1; s++)
            name[k++] = (*s >= 'a' && *s <= 'z') ? char(*s - 'a' + 'A') : *s;
        name[k] = 0;
        ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", name, prop_buf);
        if (ret)
            break;
    }
    kfree(prop_buf);
    return ret;
}

}  // extern "C"
