// Components: an aggregate driver's master binds only once every part it
// needs has registered, each part's resources in a group of its own; any
// part or the master going away takes the whole aggregate down.
#include "base.h"
#include <vexlo/component.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

struct component_match {
    size_t alloc;
    size_t num;
    struct {
        void *data;
        int (*fn)(struct device *, void *);
    } compare[];
};

struct master {
    struct list_head node;
    struct list_head components;  // attached parts, in attachment order
    bool bound;
    const struct component_master_ops *ops;
    struct device *dev;
    struct component_match *match;
};

namespace {

struct component {
    struct list_head node;         // in component_list
    struct list_head master_node;  // in its master's components
    struct master *master;
    bool bound;
    const struct component_ops *ops;
    struct device *dev;
};

DEFINE_MUTEX(component_mutex);  // both lists and everything in the records
LIST_HEAD(component_list);
LIST_HEAD(masters);

struct master *__master_find(struct device *dev, const struct component_master_ops *ops)
{
    struct master *m;
    list_for_each_entry(m, &masters, node)
        if (m->dev == dev && (!ops || m->ops == ops))
            return m;
    return nullptr;
}

void component_detach_master(struct master *master, struct component *c)
{
    list_del(&c->master_node);
    c->master = nullptr;
}

void master_remove_components(struct master *master)
{
    while (!list_empty(&master->components)) {
        struct component *c = list_first_entry(&master->components, struct component, master_node);
        WARN_ON(c->master != master);
        component_detach_master(master, c);
    }
}

int find_components(struct master *master)
{
    struct component_match *match = master->match;
    if (!match)
        return master->ops->add_components(master->dev, master);
    for (size_t i = 0; i < match->num; i++) {
        int ret = component_master_add_child(master, match->compare[i].fn, match->compare[i].data);
        if (ret)
            return ret;
    }
    return 0;
}

int try_to_bring_up_master(struct master *master, struct component *component)
{
    int ret;
    if (master->bound)
        return 0;
    if (find_components(master)) {
        ret = 0;  // not all parts are here yet
        goto out;
    }
    if (component && component->master != master) {
        ret = 0;
        goto out;
    }
    if (!devres_open_group(master->dev, nullptr, GFP_KERNEL)) {
        ret = -ENOMEM;
        goto out;
    }
    ret = master->ops->bind(master->dev);
    if (ret < 0) {
        devres_release_group(master->dev, nullptr);
        dev_info(master->dev, "master bind failed: %d\n", ret);
        goto out;
    }
    master->bound = true;
    return 1;
out:
    master_remove_components(master);
    return ret;
}

int try_to_bring_up_masters(struct component *component)
{
    struct master *m;
    list_for_each_entry(m, &masters, node) {
        if (m->bound)
            continue;
        int ret = try_to_bring_up_master(m, component);
        if (ret != 0)
            return ret;
    }
    return 0;
}

void take_down_master(struct master *master)
{
    if (master->bound) {
        master->ops->unbind(master->dev);
        devres_release_group(master->dev, nullptr);
        master->bound = false;
    }
    master_remove_components(master);
}

void devm_component_match_release(struct device *dev, void *res) {}

int component_match_identity(struct device *dev, void *res, void *data) { return res == data; }

struct component_match *component_match_resize(struct device *dev, struct component_match *match, size_t num)
{
    if (match && match->alloc == num)
        return match;
    size_t size = sizeof(struct component_match) + num * sizeof(match->compare[0]);
    auto *new_match = static_cast<struct component_match *>(devres_alloc(devm_component_match_release, size, GFP_KERNEL));
    if (!new_match)
        return nullptr;
    new_match->alloc = num;
    if (match) {
        new_match->num = match->num;
        memcpy(new_match->compare, match->compare, match->num * sizeof(match->compare[0]));
        devres_destroy(dev, devm_component_match_release, component_match_identity, match);
    }
    devres_add(dev, new_match);
    return new_match;
}

void component_unbind(struct component *component, struct master *master, void *data)
{
    WARN_ON(!component->bound);
    component->ops->unbind(component->dev, master->dev, data);
    component->bound = false;
    devres_release_group(component->dev, component);
}

int component_bind(struct component *component, struct master *master, void *data)
{
    if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
        return -ENOMEM;
    if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
        devres_release_group(master->dev, nullptr);
        return -ENOMEM;
    }
    int ret = component->ops->bind(component->dev, master->dev, data);
    if (!ret) {
        component->bound = true;
        devres_close_group(component->dev, component);
        devres_remove_group(master->dev, nullptr);
        dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(component->dev), component->ops);
    } else {
        devres_release_group(component->dev, component);
        devres_release_group(master->dev, nullptr);
        dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev), component->ops, ret);
    }
    return ret;
}

}  // namespace

extern "C" {

int component_master_add_child(struct master *master, int (*compare)(struct device *, void *), void *compare_data)
{
    struct component *c;
    list_for_each_entry(c, &component_list, node) {
        if (c->master && c->master != master)
            continue;
        if (compare(c->dev, compare_data)) {
            if (!c->master) {
                c->master = master;
                list_add_tail(&c->master_node, &master->components);
            }
            return 0;
        }
    }
    return -ENXIO;
}

void component_match_add(struct device *dev, struct component_match **matchptr,
                         int (*compare)(struct device *, void *), void *compare_data)
{
    struct component_match *match = *matchptr;
    if (IS_ERR(match))
        return;
    if (!match || match->num == match->alloc) {
        size_t new_size = match ? match->alloc + 16 : 15;
        struct component_match *grown = component_match_resize(dev, match, new_size);
        if (!grown) {
            *matchptr = static_cast<struct component_match *>(ERR_PTR(-ENOMEM));
            return;
        }
        *matchptr = match = grown;
    }
    match->compare[match->num].fn = compare;
    match->compare[match->num].data = compare_data;
    match->num++;
}

int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
                                    struct component_match *match)
{
    if (ops->add_components && match)
        return -EINVAL;
    if (match) {
        // The list shrinks to exactly what it holds.
        if (IS_ERR(match))
            return (int)PTR_ERR(match);
        match = component_match_resize(dev, match, match->num);
        if (!match)
            return -ENOMEM;
    }
    auto *master = static_cast<struct master *>(kzalloc(sizeof(struct master), GFP_KERNEL));
    if (!master)
        return -ENOMEM;
    master->dev = dev;
    master->ops = ops;
    master->match = match;
    INIT_LIST_HEAD(&master->components);
    mutex_lock(&component_mutex);
    list_add(&master->node, &masters);
    int ret = try_to_bring_up_master(master, nullptr);
    if (ret < 0) {
        list_del(&master->node);
        kfree(master);
    }
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

int component_master_add(struct device *dev, const struct component_master_ops *ops)
{
    return component_master_add_with_match(dev, ops, nullptr);
}

void component_master_del(struct device *dev, const struct component_master_ops *ops)
{
    mutex_lock(&component_mutex);
    struct master *master = __master_find(dev, ops);
    if (master) {
        take_down_master(master);
        list_del(&master->node);
        kfree(master);
    }
    mutex_unlock(&component_mutex);
}

void component_unbind_all(struct device *master_dev, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    struct master *master = __master_find(master_dev, nullptr);
    if (!master)
        return;
    struct component *c;
    list_for_each_entry_reverse(c, &master->components, master_node)
        component_unbind(c, master, data);
}

int component_bind_all(struct device *master_dev, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    struct master *master = __master_find(master_dev, nullptr);
    if (!master)
        return -EINVAL;
    struct component *c;
    int ret = 0;
    list_for_each_entry(c, &master->components, master_node) {
        ret = component_bind(c, master, data);
        if (ret)
            break;
    }
    if (ret != 0) {
        // The ones bound before the failure, newest first.
        for (c = list_entry(c->master_node.prev, struct component, master_node); &c->master_node != &master->components;
             c = list_entry(c->master_node.prev, struct component, master_node))
            component_unbind(c, master, data);
    }
    return ret;
}

int component_add(struct device *dev, const struct component_ops *ops)
{
    auto *component = static_cast<struct component *>(kzalloc(sizeof(struct component), GFP_KERNEL));
    if (!component)
        return -ENOMEM;
    component->ops = ops;
    component->dev = dev;
    mutex_lock(&component_mutex);
    list_add_tail(&component->node, &component_list);
    int ret = try_to_bring_up_masters(component);
    if (ret < 0) {
        list_del(&component->node);
        kfree(component);
    }
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

void component_del(struct device *dev, const struct component_ops *ops)
{
    struct component *component = nullptr;
    mutex_lock(&component_mutex);
    struct component *c;
    list_for_each_entry(c, &component_list, node) {
        if (c->dev == dev && c->ops == ops) {
            list_del(&c->node);
            component = c;
            break;
        }
    }
    if (component && component->master)
        take_down_master(component->master);
    mutex_unlock(&component_mutex);
    WARN_ON(!component);
    kfree(component);
}

}  // extern "C"
