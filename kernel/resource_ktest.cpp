// The resource trees: claims, insertion around existing nodes, regions in
// windows, release, allocation, the /proc listing, and the range library.
#include <vexlo/errno.h>
#include <vexlo/ioport.h>
#include <vexlo/ktest.h>
#include <vexlo/range.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

struct resource make(resource_size_t s, resource_size_t e, const char *name, unsigned long flags = IORESOURCE_MEM)
{
    struct resource r = {};
    r.start = s;
    r.end = e;
    r.name = name;
    r.flags = flags;
    return r;
}

// Depth-first listing as "name[depth] ..." for compact checks.
void describe(struct resource *p, int depth, char *out, size_t len)
{
    for (struct resource *c = p->child; c; c = c->sibling) {
        size_t n = strlen(out);
        snprintf(out + n, len - n, "%s%s[%d]", n ? " " : "", c->name, depth);
        describe(c, depth + 1, out, len);
    }
}

}  // namespace

KTEST(resource, request_insert_release)
{
    struct resource root = make(0, 0xffff, "root");
    struct resource a = make(0x1000, 0x1fff, "a"), b = make(0x1800, 0x27ff, "b");
    KT_EXPECT_EQ(t, request_resource(&root, &a), 0);
    KT_EXPECT_TRUE(t, request_resource_conflict(&root, &b) == &a);
    struct resource outside = make(0xff00, 0x10000, "out"), inverted = make(0x20, 0x10, "inv");
    KT_EXPECT_TRUE(t, request_resource_conflict(&root, &outside) == &root);
    KT_EXPECT_TRUE(t, request_resource_conflict(&root, &inverted) == &root);
    KT_EXPECT_EQ(t, release_resource(&a), 0);
    KT_EXPECT_EQ(t, release_resource(&a), -EINVAL);

    // Insertion adopts the siblings it covers; a partial overlap fails.
    struct resource top = make(0, 0xfffff, "top");
    struct resource c1 = make(0x100, 0x1ff, "c1"), c2 = make(0x800, 0x8ff, "c2"), c3 = make(0x2000, 0x20ff, "c3");
    request_resource(&top, &c1);
    request_resource(&top, &c2);
    request_resource(&top, &c3);
    struct resource partial = make(0x150, 0x850, "partial");
    KT_EXPECT_TRUE(t, insert_resource_conflict(&top, &partial) == &c1);
    struct resource wrap = make(0x0, 0xfff, "wrap");
    KT_EXPECT_EQ(t, insert_resource(&top, &wrap), 0);
    struct resource inner = make(0x180, 0x18f, "inner");
    KT_EXPECT_EQ(t, insert_resource(&top, &inner), 0);  // descends into wrap, then c1
    char out[128] = "";
    describe(&top, 0, out, sizeof(out));
    KT_EXPECT_STREQ(t, out, "wrap[0] c1[1] inner[2] c2[1] c3[0]");
    KT_EXPECT_TRUE(t, lookup_resource(&top, 0x2000) == &c3);

    // Releasing takes the children along.
    KT_EXPECT_EQ(t, release_resource(&wrap), 0);
    out[0] = '\0';
    describe(&top, 0, out, sizeof(out));
    KT_EXPECT_STREQ(t, out, "c3[0]");
    KT_EXPECT_TRUE(t, c1.parent == &wrap);

    // Size changes must respect the neighbours and the children.
    KT_EXPECT_EQ(t, adjust_resource(&c3, 0x1f00, 0x300), 0);
    KT_EXPECT_EQ(t, c3.end, 0x21ffu);
    struct resource kid = make(0x2100, 0x21ff, "kid");
    request_resource(&c3, &kid);
    KT_EXPECT_EQ(t, adjust_resource(&c3, 0x1f00, 0x100), -EBUSY);
    KT_EXPECT_EQ(t, adjust_resource(&c3, 0xfff00, 0x200), -EBUSY);  // past the parent
}

KTEST(resource, regions_and_allocation)
{
    struct resource root = make(0, 0xfffff, "root");
    struct resource win = make(0x10000, 0x1ffff, "window");
    request_resource(&root, &win);
    struct resource *r = __request_region(&root, 0x10100, 0x100, "dev", 0);
    KT_EXPECT_TRUE(t, r && r->parent == &win);
    if (r)
        KT_EXPECT_TRUE(t, (r->flags & (IORESOURCE_BUSY | IORESOURCE_MEM)) == (IORESOURCE_BUSY | IORESOURCE_MEM));
    // Inside a busy region a claim fails.
    KT_EXPECT_TRUE(t, __request_region(&root, 0x10180, 0x10, "inner", 0) == nullptr);
    // A release that matches no busy node warns and changes nothing.
    __release_region(&root, 0x10100, 0x80);
    KT_EXPECT_TRUE(t, win.child == r);
    __release_region(&root, 0x10100, 0x100);
    KT_EXPECT_TRUE(t, win.child == nullptr);

    // Allocation takes the first aligned gap.
    struct resource a = make(0, 0, "a"), b = make(0, 0, "b");
    KT_EXPECT_EQ(t, allocate_resource(&win, &a, 0x100, 0x10000, 0x1ffff, 0x1000, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, a.start, 0x10000u);
    KT_EXPECT_EQ(t, allocate_resource(&win, &b, 0x100, 0x10000, 0x1ffff, 0x1000, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, b.start, 0x11000u);
    struct resource big = make(0, 0, "big");
    KT_EXPECT_EQ(t, allocate_resource(&win, &big, 0x20000, 0, 0xfffff, 0, nullptr, nullptr), -EBUSY);
    // Growing a placed node in place.
    KT_EXPECT_EQ(t, allocate_resource(&win, &a, 0x800, 0x10000, 0x1ffff, 0x1000, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, a.end, 0x107ffu);
    release_resource(&a);
    release_resource(&b);
    KT_EXPECT_EQ(t, resource_alignment(&a), 0u);
}

KTEST(resource, proc_listing)
{
    // A private tree listed through the seq operations of /proc/iomem.
    struct resource root = make(0, 0xffffffff, "root");
    struct resource n[7];
    for (int i = 0; i < 7; i++) {
        n[i] = make(0x1000 + i, 0x8000 - i, "n");
        KT_EXPECT_EQ(t, request_resource(i ? &n[i - 1] : &root, &n[i]), 0);
    }
    n[1].name = nullptr;
    struct seq_file m = {};
    static char buf[512];
    m.buf = buf;
    m.size = sizeof(buf);
    m.private_ = &root;
    loff_t pos = 0;
    for (void *v = resource_op.start(&m, &pos); v; v = resource_op.next(&m, v, &pos))
        resource_op.show(&m, v);
    resource_op.stop(&m, nullptr);
    buf[m.count] = '\0';
    KT_EXPECT_STREQ(t, buf,
                    "00001000-00008000 : n\n"
                    "  00001001-00007fff : <BAD>\n"
                    "    00001002-00007ffe : n\n"
                    "      00001003-00007ffd : n\n"
                    "        00001004-00007ffc : n\n"
                    "          00001005-00007ffb : n\n"
                    "          00001006-00007ffa : n\n");
    // The port tree pads to four digits.
    struct resource io = make(0, 0xffff, "io", IORESOURCE_IO), port = make(0x60, 0x6f, "kbd", IORESOURCE_IO);
    request_resource(&io, &port);
    struct seq_file m2 = {};
    m2.buf = buf;
    m2.size = sizeof(buf);
    m2.private_ = &io;
    pos = 0;
    void *v = resource_op.start(&m2, &pos);
    resource_op.show(&m2, v);
    resource_op.stop(&m2, v);
    buf[m2.count] = '\0';
    KT_EXPECT_STREQ(t, buf, "0060-006f : kbd\n");
}

KTEST(resource, ranges)
{
    struct range r[4] = {};
    int nr = add_range(r, 4, 0, 0, 10);
    nr = add_range(r, 4, nr, 20, 30);
    nr = add_range_with_merge(r, 4, nr, 10, 20);
    KT_EXPECT_EQ(t, nr, 1);
    KT_EXPECT_EQ(t, r[0].start, 0u);
    KT_EXPECT_EQ(t, r[0].end, 30u);

    struct range s[4] = {{0, 10}};
    subtract_range(s, 4, 5, 6);
    KT_EXPECT_EQ(t, clean_sort_range(s, 4), 2);
    KT_EXPECT_EQ(t, s[0].end, 5u);
    KT_EXPECT_EQ(t, s[1].start, 6u);
    KT_EXPECT_EQ(t, s[1].end, 10u);
}
