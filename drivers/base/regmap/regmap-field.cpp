// Register bit fields: a mask and shift over one register, or over a row
// of registers a fixed distance apart chosen by id.
#include "internal.h"
#include <vexlo/device.h>
#include <vexlo/slab.h>

namespace {

void regmap_field_init(struct regmap_field *rm_field, struct regmap *regmap, struct regmap_field_desc reg_field)
{
    unsigned width = reg_field.msb - reg_field.lsb + 1;
    unsigned bits = width >= 32 ? ~0U : (1U << width) - 1;
    rm_field->regmap = regmap;
    rm_field->reg = reg_field.reg;
    rm_field->shift = reg_field.lsb;
    rm_field->mask = bits << reg_field.lsb;
    rm_field->id_size = reg_field.id_size;
    rm_field->id_offset = reg_field.id_offset;
}

bool misaligned(struct regmap_field *field, unsigned reg) { return reg % field->regmap->reg_stride != 0; }

}  // namespace

extern "C" {

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct regmap_field_desc reg_field)
{
    auto *f = static_cast<struct regmap_field *>(kzalloc(sizeof(struct regmap_field), GFP_KERNEL));
    if (!f)
        return static_cast<struct regmap_field *>(ERR_PTR(-ENOMEM));
    regmap_field_init(f, regmap, reg_field);
    return f;
}

void regmap_field_free(struct regmap_field *field) { kfree(field); }

struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap,
                                             struct regmap_field_desc reg_field)
{
    auto *f = static_cast<struct regmap_field *>(devm_kmalloc(dev, sizeof(struct regmap_field), GFP_KERNEL));
    if (!f)
        return static_cast<struct regmap_field *>(ERR_PTR(-ENOMEM));
    regmap_field_init(f, regmap, reg_field);
    return f;
}

void devm_regmap_field_free(struct device *dev, struct regmap_field *field) { devm_kfree(dev, field); }

int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
    if (misaligned(field, field->reg))
        return -EINVAL;
    unsigned reg_val;
    int ret = regmap_read(field->regmap, field->reg, &reg_val);
    if (ret != 0)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

int regmap_field_write(struct regmap_field *field, unsigned int val)
{
    return regmap_update_bits(field->regmap, field->reg, field->mask, val << field->shift);
}

int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val)
{
    return regmap_update_bits(field->regmap, field->reg, field->mask & (mask << field->shift), val << field->shift);
}

int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
    if (id >= field->id_size)
        return -EINVAL;
    unsigned reg = field->reg + field->id_offset * id;
    if (misaligned(field, reg))
        return -EINVAL;
    unsigned reg_val;
    int ret = regmap_read(field->regmap, reg, &reg_val);
    if (ret != 0)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val)
{
    if (id >= field->id_size)
        return -EINVAL;
    return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, field->mask, val << field->shift);
}

int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask, unsigned int val)
{
    if (id >= field->id_size)
        return -EINVAL;
    return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, field->mask & (mask << field->shift),
                              val << field->shift);
}

}  // extern "C"
