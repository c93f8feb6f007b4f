// /proc/net/wireless. No device of this system has wireless handlers or a
// wireless interface, so the file shows its header and no device rows.
#include <net/net_namespace.h>
#include <net/wext.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>

namespace {

constexpr int WIRELESS_EXT = 22;

int wireless_seq_show(struct seq_file *seq, void *)
{
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               WIRELESS_EXT);
    return 0;
}

int seq_open_wireless(struct inode *inode, struct file *file) { return single_open(file, wireless_seq_show, nullptr); }

const struct file_operations wireless_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_open_wireless,
    .release = single_release,
};

}  // namespace

extern "C" {

int wext_proc_init(struct net *net)
{
    if (!proc_create("wireless", 0444, net->proc_net, &wireless_seq_fops))
        return -ENOMEM;
    return 0;
}

void wext_proc_exit(struct net *net) { remove_proc_entry("wireless", net->proc_net); }

}  // extern "C"
