/* Components: logical devices assembled from separately probed parts. */
#pragma once

#include <vexlo/device.h>

struct component_match;

struct component_ops {
    int (*bind)(struct device *comp, struct device *master, void *master_data);
    void (*unbind)(struct device *comp, struct device *master, void *master_data);
};

struct master;

struct component_master_ops {
    int (*add_components)(struct device *dev, struct master *master);
    int (*bind)(struct device *master);
    void (*unbind)(struct device *master);
};

__BEGIN_C
int component_add(struct device *dev, const struct component_ops *ops);
void component_del(struct device *dev, const struct component_ops *ops);
int component_bind_all(struct device *master, void *master_data);
void component_unbind_all(struct device *master, void *master_data);
int component_master_add(struct device *dev, const struct component_master_ops *ops);
int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
                                    struct component_match *match);
void component_master_del(struct device *dev, const struct component_master_ops *ops);
int component_master_add_child(struct master *master, int (*compare)(struct device *, void *), void *compare_data);
void component_match_add(struct device *master, struct component_match **matchptr,
                         int (*compare)(struct device *, void *), void *compare_data);
__END_C
