// The debugfs file "segments": the segment configuration of processors
// with segmentation control (CP0 register 5, selects 2 to 4, six 16-bit
// segment descriptions). Processors without it get no file.
#include <asm/cpu-info.h>
#include <vexlo/debugfs.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/seq_file.h>

extern "C" {
extern struct dentry *mips_debugfs_dir;
}

namespace {

#define read_c0_segctl(sel)                                             \
    ({                                                                  \
        unsigned long v_;                                               \
        __asm__ __volatile__("mfc0 %0, $5, " #sel : "=r"(v_));          \
        v_;                                                             \
    })

const char *const kAccessModes[] = {"UK", "MK", "MSK", "MUSK", "MUSUK", "USK", "RSRVD", "UUSK"};

void build_segment_config(struct seq_file *m, unsigned int cfg)
{
    unsigned long am = (cfg >> 4) & 7;
    seq_printf(m, "%-5s", kAccessModes[am]);
    if (am >= 1 && am <= 3) {
        // Mapped segments have no physical address or cache attribute.
        seq_printf(m, "         UND");
        seq_printf(m, "         U");
    } else {
        seq_printf(m, "         %03lx", (unsigned long)((cfg >> 9) & 0x7f));
        seq_printf(m, "         %01ld", (long)(cfg & 7));
    }
    seq_printf(m, "       %01ld\n", (long)((cfg >> 3) & 1));
}

int show_segments(struct seq_file *m, void *v)
{
    unsigned long segcfg[3] = {read_c0_segctl(2), read_c0_segctl(3), read_c0_segctl(4)};
    static const char *const kLines[] = {
        "   0      e0000000   512M      ", "   1      c0000000   512M      ", "   2      a0000000   512M      ",
        "   3      80000000   512M      ", "   4      40000000    1G       ", "   5      00000000    1G       ",
    };
    seq_puts(m, "Segment   Virtual    Size   Access Mode   Physical   Caching   EU\n");
    seq_puts(m, "-------   -------    ----   -----------   --------   -------   --\n");
    for (int i = 0; i < 6; i++) {
        seq_puts(m, kLines[i]);
        build_segment_config(m, (unsigned int)(segcfg[i / 2] >> ((i & 1) * 16)) & 0xffff);
    }
    return 0;
}

int segments_open(struct inode *inode, struct file *file) { return single_open(file, show_segments, nullptr); }

const struct file_operations segments_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = segments_open, .release = single_release,
};

}  // namespace

extern "C" int __init segments_info(void)
{
    if (!(cpu_data[0].options & MIPS_CPU_SEGMENTS))
        return 0;
    if (!mips_debugfs_dir)
        return -ENODEV;
    if (!debugfs_create_file("segments", 0444, mips_debugfs_dir, nullptr, &segments_fops))
        return -ENOMEM;
    return 0;
}
device_initcall(segments_info);
