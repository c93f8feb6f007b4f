// Services the file-system core calls before their own subsystems exist:
// file locks and block devices.
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/page-flags.h>

extern "C" {

void buffer_init(void) {}
void locks_remove_file(struct file *filp) {}
void locks_remove_posix(struct file *filp, fl_owner_t owner) {}

static int no_device_open(struct inode *inode, struct file *filp) { return -ENXIO; }
const struct file_operations def_blk_fops = {.open = no_device_open};

// Buffer heads: no file system here attaches them, so a page's private
// data, when it has any, belongs to its file system and is not ours to free.
int try_to_free_buffers(struct page *page) { return !PagePrivate(page); }
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {}



// Timer files are not built: nothing waits on a change of the wall clock.
__weak void timerfd_clock_was_set(void) {}

}  // extern "C"
