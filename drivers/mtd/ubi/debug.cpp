/* UBI debugging aids: per-device switches in debugfs that turn on
 * expensive self-checks and emulate flash faults and power cuts, and the
 * dumps printed when something on flash or in memory is found unsound. */
#include "ubi.h"

#include <vexlo/debugfs.h>
#include <vexlo/fs.h>
#include <vexlo/hexdump.h>
#include <vexlo/kernel.h>
#include <vexlo/kstrtox.h>
#include <vexlo/random.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <asm/uaccess.h>

void ubi_assert_failed(const char *func, unsigned line)
{
    printk(KERN_CRIT "UBI assert failed in %s at %u (pid %d)\n", func, line, current->pid);
    dump_stack();
}
#include <vexlo/vmalloc.h>

namespace {

struct dentry *dfs_rootdir;

/* Looks the switch up from the file's entry: a pointer to the one-bit
 * flags is not possible, so each file is told apart by its dentry. */
enum class Switch { None, ChkGen, ChkIo, ChkFastmap, DisableBgt, Bitflips, IoFailures, PowerCut, CutMin, CutMax };

Switch which(const struct debug_switches &d, const struct dentry *dent)
{
    if (dent == d.dfs_chk_gen)
        return Switch::ChkGen;
    if (dent == d.dfs_chk_io)
        return Switch::ChkIo;
    if (dent == d.dfs_chk_fastmap)
        return Switch::ChkFastmap;
    if (dent == d.dfs_disable_bgt)
        return Switch::DisableBgt;
    if (dent == d.dfs_emulate_bitflips)
        return Switch::Bitflips;
    if (dent == d.dfs_emulate_io_failures)
        return Switch::IoFailures;
    if (dent == d.dfs_emulate_power_cut)
        return Switch::PowerCut;
    if (dent == d.dfs_power_cut_min)
        return Switch::CutMin;
    if (dent == d.dfs_power_cut_max)
        return Switch::CutMax;
    return Switch::None;
}

/* The device a switch file belongs to, by the number the file carries;
 * the reference is dropped by the caller. */
struct ubi_device *file_device(struct file *file)
{
    long ubi_num = reinterpret_cast<long>(file->private_data);
    return ubi_get_device(static_cast<int>(ubi_num));
}

class device_ref {
  public:
    explicit device_ref(struct ubi_device *ubi) : ubi_(ubi) {}
    ~device_ref()
    {
        if (ubi_)
            ubi_put_device(ubi_);
    }
    device_ref(const device_ref &) = delete;
    device_ref &operator=(const device_ref &) = delete;
    struct ubi_device *get() const { return ubi_; }

  private:
    struct ubi_device *ubi_;
};

ssize_t dfs_file_read(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    device_ref ref(file_device(file));
    struct ubi_device *ubi = ref.get();
    if (!ubi)
        return -ENODEV;
    struct debug_switches &d = ubi->dbg;
    char buf[16];
    int val = -1;
    switch (which(d, file->f_path.dentry)) {
    case Switch::ChkGen: val = d.chk_gen; break;
    case Switch::ChkIo: val = d.chk_io; break;
    case Switch::ChkFastmap: val = d.chk_fastmap; break;
    case Switch::DisableBgt: val = d.disable_bgt; break;
    case Switch::Bitflips: val = d.emulate_bitflips; break;
    case Switch::IoFailures: val = d.emulate_io_failures; break;
    case Switch::PowerCut:
        snprintf(buf, sizeof(buf), "%u\n", d.emulate_power_cut);
        return simple_read_from_buffer(user_buf, count, ppos, buf, strlen(buf));
    case Switch::CutMin:
        snprintf(buf, sizeof(buf), "%u\n", d.power_cut_min);
        return simple_read_from_buffer(user_buf, count, ppos, buf, strlen(buf));
    case Switch::CutMax:
        snprintf(buf, sizeof(buf), "%u\n", d.power_cut_max);
        return simple_read_from_buffer(user_buf, count, ppos, buf, strlen(buf));
    case Switch::None: return -EINVAL;
    }
    buf[0] = val ? '1' : '0';
    buf[1] = '\n';
    buf[2] = '\0';
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t dfs_file_write(struct file *file, const char *user_buf, size_t count, loff_t *ppos)
{
    device_ref ref(file_device(file));
    struct ubi_device *ubi = ref.get();
    if (!ubi)
        return -ENODEV;
    struct debug_switches &d = ubi->dbg;
    char buf[8];
    size_t n = min_t(size_t, count, sizeof(buf) - 1);
    if (copy_from_user(buf, user_buf, n))
        return -EFAULT;
    buf[n] = '\0';
    Switch sw = which(d, file->f_path.dentry);
    if (sw == Switch::CutMin || sw == Switch::CutMax) {
        unsigned int v;
        if (kstrtouint(buf, 0, &v))
            return -EINVAL;
        (sw == Switch::CutMin ? d.power_cut_min : d.power_cut_max) = v;
        return static_cast<ssize_t>(count);
    }
    if (sw == Switch::PowerCut) {
        int v;
        if (kstrtoint(buf, 0, &v))
            return -EINVAL;
        d.emulate_power_cut = static_cast<unsigned>(v) & 3;
        return static_cast<ssize_t>(count);
    }
    unsigned bit;
    if (buf[0] == '1')
        bit = 1;
    else if (buf[0] == '0')
        bit = 0;
    else
        return -EINVAL;
    switch (sw) {
    case Switch::ChkGen: d.chk_gen = bit; break;
    case Switch::ChkIo: d.chk_io = bit; break;
    case Switch::ChkFastmap: d.chk_fastmap = bit; break;
    case Switch::DisableBgt: d.disable_bgt = bit; break;
    case Switch::Bitflips: d.emulate_bitflips = bit; break;
    case Switch::IoFailures: d.emulate_io_failures = bit; break;
    default: return -EINVAL;
    }
    return static_cast<ssize_t>(count);
}

const struct file_operations dfs_fops = {
    .llseek = no_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
    .open = simple_open,
};

int dfs_error(struct ubi_device *ubi, const char *fname, struct dentry *dent)
{
    int err = dent ? static_cast<int>(PTR_ERR(dent)) : -ENODEV;
    debugfs_remove_recursive(ubi->dbg.dfs_dir);
    ubi->dbg.dfs_dir = nullptr;
    ubi_err(ubi, "cannot create \"%s\" debugfs file or directory, error %d\n", fname, err);
    return err;
}

void hex_dump(const void *buf, int len)
{
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, static_cast<size_t>(len), true);
}

/* Prints a name if it is a proper one of name_len characters, else its
 * first five characters. */
void dump_name(const char *name, int name_len)
{
    if (name_len >= 0 && name_len <= UBI_VOL_NAME_MAX &&
        strnlen(name, static_cast<size_t>(name_len) + 1) == static_cast<size_t>(name_len)) {
        pr_err("\tname       %s\n", name);
    } else {
        pr_err("\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3], name[4]);
    }
}

}  // namespace

int ubi_debugfs_init(void)
{
    dfs_rootdir = debugfs_create_dir("ubi", nullptr);
    if (IS_ERR_OR_NULL(dfs_rootdir)) {
        int err = dfs_rootdir ? static_cast<int>(PTR_ERR(dfs_rootdir)) : -ENODEV;
        pr_err("UBI error: cannot create \"ubi\" debugfs directory, error %d\n", err);
        dfs_rootdir = nullptr;
        return err;
    }
    return 0;
}

void ubi_debugfs_exit(void)
{
    debugfs_remove(dfs_rootdir);
    dfs_rootdir = nullptr;
}

int ubi_debugfs_init_dev(struct ubi_device *ubi)
{
    struct debug_switches &d = ubi->dbg;
    void *num = reinterpret_cast<void *>(static_cast<long>(ubi->ubi_num));
    snprintf(d.dir_label, sizeof(d.dir_label), "ubi%d", ubi->ubi_num);
    struct dentry *dent = debugfs_create_dir(d.dir_label, dfs_rootdir);
    if (IS_ERR_OR_NULL(dent))
        return dfs_error(ubi, d.dir_label, dent);
    d.dfs_dir = dent;
    struct {
        const char *name;
        struct dentry **slot;
    } const files[] = {
        {"chk_gen", &d.dfs_chk_gen},
        {"chk_io", &d.dfs_chk_io},
        {"chk_fastmap", &d.dfs_chk_fastmap},
        {"tst_disable_bgt", &d.dfs_disable_bgt},
        {"tst_emulate_bitflips", &d.dfs_emulate_bitflips},
        {"tst_emulate_io_failures", &d.dfs_emulate_io_failures},
        {"tst_emulate_power_cut", &d.dfs_emulate_power_cut},
        {"tst_emulate_power_cut_min", &d.dfs_power_cut_min},
        {"tst_emulate_power_cut_max", &d.dfs_power_cut_max},
    };
    for (const auto &f : files) {
        dent = debugfs_create_file(f.name, S_IWUSR, d.dfs_dir, num, &dfs_fops);
        if (IS_ERR_OR_NULL(dent))
            return dfs_error(ubi, f.name, dent);
        *f.slot = dent;
    }
    return 0;
}

void ubi_debugfs_exit_dev(struct ubi_device *ubi)
{
    debugfs_remove_recursive(ubi->dbg.dfs_dir);
    ubi->dbg.dfs_dir = nullptr;
}

int ubi_dbg_power_cut(struct ubi_device *ubi, int caller)
{
    struct debug_switches &d = ubi->dbg;
    if (!(d.emulate_power_cut & static_cast<unsigned>(caller)))
        return 0;
    if (d.cut_countdown == 0) {
        d.cut_countdown = d.power_cut_min;
        if (d.power_cut_max > d.power_cut_min)
            d.cut_countdown += prandom_u32() % (d.power_cut_max - d.power_cut_min);
        return 0;
    }
    if (--d.cut_countdown)
        return 0;
    ubi_msg(ubi, "XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX");
    ubi_ro_mode(ubi);
    return 1;
}

void ubi_dump_flash(struct ubi_device *ubi, int pnum, int offset, int len)
{
    void *buf = vmalloc(static_cast<unsigned long>(len));
    if (!buf)
        return;
    size_t read = 0;
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_bytes + offset;
    int err = mtd_read(ubi->mtd, addr, static_cast<size_t>(len), &read, static_cast<u8 *>(buf));
    if (err && err != -EUCLEAN) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
                read);
    } else {
        ubi_msg(ubi, "dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
        hex_dump(buf, len);
    }
    vfree(buf);
}

void ubi_dump_ec_hdr(const struct ubi_ec_hdr *ec_hdr)
{
    pr_err("Erase counter header dump:\n");
    pr_err("\tmagic          %#08x\n", ubi_be32(ec_hdr->magic));
    pr_err("\tversion        %d\n", ec_hdr->version);
    pr_err("\tec             %llu\n", static_cast<unsigned long long>(ubi_be64(ec_hdr->ec)));
    pr_err("\tvid_hdr_offset %d\n", ubi_be32(ec_hdr->vid_hdr_offset));
    pr_err("\tdata_offset    %d\n", ubi_be32(ec_hdr->data_offset));
    pr_err("\timage_seq      %d\n", ubi_be32(ec_hdr->image_seq));
    pr_err("\thdr_crc        %#08x\n", ubi_be32(ec_hdr->hdr_crc));
    pr_err("erase counter header hexdump:\n");
    hex_dump(ec_hdr, 64);
}

void ubi_dump_vid_hdr(const struct ubi_vid_hdr *vid_hdr)
{
    pr_err("Volume identifier header dump:\n");
    pr_err("\tmagic     %08x\n", ubi_be32(vid_hdr->magic));
    pr_err("\tversion   %d\n", vid_hdr->version);
    pr_err("\tvol_type  %d\n", vid_hdr->vol_type);
    pr_err("\tcopy_flag %d\n", vid_hdr->copy_flag);
    pr_err("\tcompat    %d\n", vid_hdr->compat);
    pr_err("\tvol_id    %d\n", ubi_be32(vid_hdr->vol_id));
    pr_err("\tlnum      %d\n", ubi_be32(vid_hdr->lnum));
    pr_err("\tdata_size %d\n", ubi_be32(vid_hdr->data_size));
    pr_err("\tused_ebs  %d\n", ubi_be32(vid_hdr->used_ebs));
    pr_err("\tdata_pad  %d\n", ubi_be32(vid_hdr->data_pad));
    pr_err("\tsqnum    %llu\n", static_cast<unsigned long long>(ubi_be64(vid_hdr->sqnum)));
    pr_err("\thdr_crc   %08x\n", ubi_be32(vid_hdr->hdr_crc));
    pr_err("Volume identifier header hexdump:\n");
    hex_dump(vid_hdr, 64);
}

void ubi_dump_vol_info(const struct ubi_volume *vol)
{
    pr_err("Volume information dump:\n");
    pr_err("\tvol_id          %d\n", vol->vol_id);
    pr_err("\treserved_pebs   %d\n", vol->reserved_pebs);
    pr_err("\talignment       %d\n", vol->alignment);
    pr_err("\tdata_pad        %d\n", vol->data_pad);
    pr_err("\tvol_type        %d\n", vol->vol_type);
    pr_err("\tname_len        %d\n", vol->name_len);
    pr_err("\tusable_leb_size %d\n", vol->usable_leb_size);
    pr_err("\tused_ebs        %d\n", vol->used_ebs);
    pr_err("\tused_bytes      %lld\n", vol->used_bytes);
    pr_err("\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
    pr_err("\tcorrupted       %d\n", vol->corrupted);
    pr_err("\tupd_marker      %d\n", vol->upd_marker);
    dump_name(vol->name, vol->name_len);
}

void ubi_dump_vtbl_record(const struct ubi_vtbl_record *r, int idx)
{
    int name_len = ubi_be16(r->name_len);
    pr_err("Volume table record %d dump:\n", idx);
    pr_err("\treserved_pebs   %d\n", ubi_be32(r->reserved_pebs));
    pr_err("\talignment       %d\n", ubi_be32(r->alignment));
    pr_err("\tdata_pad        %d\n", ubi_be32(r->data_pad));
    pr_err("\tvol_type        %d\n", r->vol_type);
    pr_err("\tupd_marker      %d\n", r->upd_marker);
    pr_err("\tname_len        %d\n", name_len);
    if (r->name[0] == '\0') {
        pr_err("\tname            NULL\n");
        return;
    }
    dump_name(r->name, name_len);
    pr_err("\tcrc             %#08x\n", ubi_be32(r->crc));
}

void ubi_dump_av(const struct ubi_ainf_volume *av)
{
    pr_err("Volume attaching information dump:\n");
    pr_err("\tvol_id         %d\n", av->vol_id);
    pr_err("\thighest_lnum   %d\n", av->highest_lnum);
    pr_err("\tleb_count      %d\n", av->leb_count);
    pr_err("\tcompat         %d\n", av->compat);
    pr_err("\tvol_type       %d\n", av->vol_type);
    pr_err("\tused_ebs       %d\n", av->used_ebs);
    pr_err("\tlast_data_size %d\n", av->last_data_size);
    pr_err("\tdata_pad       %d\n", av->data_pad);
}

void ubi_dump_aeb(const struct ubi_ainf_peb *aeb, int type)
{
    pr_err("eraseblock attaching information dump:\n");
    pr_err("\tec       %d\n", aeb->ec);
    pr_err("\tpnum     %d\n", aeb->pnum);
    if (type == 0) {
        pr_err("\tlnum     %d\n", aeb->lnum);
        pr_err("\tscrub    %d\n", aeb->scrub);
        pr_err("\tsqnum    %llu\n", static_cast<unsigned long long>(aeb->sqnum));
    }
}

void ubi_dump_mkvol_req(const struct ubi_mkvol_req *req)
{
    char nm[17];
    pr_err("Volume creation request dump:\n");
    pr_err("\tvol_id    %d\n", req->vol_id);
    pr_err("\talignment %d\n", req->alignment);
    pr_err("\tbytes     %lld\n", static_cast<long long>(req->bytes));
    pr_err("\tvol_type  %d\n", req->vol_type);
    pr_err("\tname_len  %d\n", req->name_len);
    memcpy(nm, req->name, 16);
    nm[16] = '\0';
    pr_err("\t1st 16 characters of name: %s\n", nm);
}
