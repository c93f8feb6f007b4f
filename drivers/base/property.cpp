// Typed device properties read from property sets that board code attaches
// to devices; without firmware tables these sets are the only source.
#include "base.h"
#include <vexlo/property.h>
#include <vexlo/string.h>

namespace {

struct property_set *to_pset(struct fwnode_handle *fwnode)
{
    return fwnode && fwnode->type == FWNODE_PDATA ? container_of(fwnode, struct property_set, fwnode) : nullptr;
}

struct fwnode_handle *dev_fwnode(struct device *dev)
{
    struct fwnode_handle *fwnode = dev->fwnode;
    if (fwnode && fwnode->type != FWNODE_PDATA && !IS_ERR_OR_NULL(fwnode->secondary))
        return fwnode->secondary;
    return fwnode;
}

struct property_entry *pset_prop_get(struct property_set *pset, const char *name)
{
    if (!pset || !pset->properties)
        return nullptr;
    for (struct property_entry *prop = pset->properties; prop->name; prop++)
        if (strcmp(name, prop->name) == 0)
            return prop;
    return nullptr;
}

int pset_prop_read_array(struct fwnode_handle *fwnode, const char *name, enum dev_prop_type type, void *val,
                         size_t nval, size_t item_size)
{
    struct property_entry *prop = pset_prop_get(to_pset(fwnode), name);
    if (!prop)
        return -ENODATA;
    if (prop->type != type)
        return -EPROTO;
    if (!val)
        return (int)prop->nval;
    if (prop->nval < nval)
        return -EOVERFLOW;
    memcpy(val, prop->value.raw_data, nval * item_size);
    return 0;
}

}  // namespace

extern "C" {

void device_add_property_set(struct device *dev, struct property_set *pset)
{
    if (!pset)
        return;
    pset->fwnode.type = FWNODE_PDATA;
    set_secondary_fwnode(dev, &pset->fwnode);
}

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname)
{
    return pset_prop_get(to_pset(fwnode), propname) != nullptr;
}

bool device_property_present(struct device *dev, const char *propname)
{
    return fwnode_property_present(dev_fwnode(dev), propname);
}

#define PROPERTY_READERS(suffix, ctype, ptype)                                                         \
    int fwnode_property_read_##suffix##_array(struct fwnode_handle *fwnode, const char *propname,      \
                                               ctype *val, size_t nval)                                \
    {                                                                                                  \
        return pset_prop_read_array(fwnode, propname, ptype, val, nval, sizeof(ctype));                \
    }                                                                                                  \
    int device_property_read_##suffix##_array(struct device *dev, const char *propname, ctype *val,    \
                                               size_t nval)                                            \
    {                                                                                                  \
        return fwnode_property_read_##suffix##_array(dev_fwnode(dev), propname, val, nval);            \
    }
PROPERTY_READERS(u8, u8, DEV_PROP_U8)
PROPERTY_READERS(u16, u16, DEV_PROP_U16)
PROPERTY_READERS(u32, u32, DEV_PROP_U32)
PROPERTY_READERS(u64, u64, DEV_PROP_U64)
PROPERTY_READERS(string, const char *, DEV_PROP_STRING)
#undef PROPERTY_READERS

// Single strings come only from firmware tables, which this system lacks.
int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname, const char **val)
{
    return -ENXIO;
}

int device_property_read_string(struct device *dev, const char *propname, const char **val) { return -ENXIO; }

struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child) { return nullptr; }
unsigned int device_get_child_node_count(struct device *dev) { return 0; }
void fwnode_handle_put(struct fwnode_handle *fwnode) {}

}  // extern "C"
