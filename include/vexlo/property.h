/* Typed properties of a device, from a property set board code attached. */
#pragma once

#include <vexlo/device.h>

enum dev_prop_type {
    DEV_PROP_U8,
    DEV_PROP_U16,
    DEV_PROP_U32,
    DEV_PROP_U64,
    DEV_PROP_STRING,
    DEV_PROP_MAX,
};

struct property_entry {
    const char *name;
    size_t nval;
    enum dev_prop_type type;
    union {
        void *raw_data;
        u8 *u8_data;
        u16 *u16_data;
        u32 *u32_data;
        u64 *u64_data;
        const char **str;
    } value;
};

struct property_set {
    struct fwnode_handle fwnode;
    struct property_entry *properties;
};

__BEGIN_C
void device_add_property_set(struct device *dev, struct property_set *pset);
bool device_property_present(struct device *dev, const char *propname);
bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname);
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval);
int device_property_read_string(struct device *dev, const char *propname, const char **val);
int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname, const char **val);
struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child);
unsigned int device_get_child_node_count(struct device *dev);
void fwnode_handle_put(struct fwnode_handle *fwnode);
__END_C
