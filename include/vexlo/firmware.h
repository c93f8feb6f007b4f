/* Firmware images read by drivers from the root file system. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>

struct device;
struct module;
struct page;
struct firmware_buf;

struct firmware {
    u32 size;
    const u8 *data;
    struct page **pages;  // never filled: images are virtually contiguous
    void *priv;           // the shared buffer, none for a built-in image
};

__BEGIN_C
[[nodiscard]] int request_firmware(const struct firmware **fw, const char *name, struct device *device);
[[nodiscard]] int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device,
                            gfp_t gfp, void *context, void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
__END_C
