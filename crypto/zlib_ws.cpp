/* Workspace streams over the zlib dependency: the workspace holds a bump
 * allocator, the library's stream record and then everything the library
 * asks for, so no allocation happens after set-up. */
#include <zlib.h>
#include "zlib_ws.h"

namespace {

struct ws_header {
    char *next;
    char *end;
    z_stream strm;
};

/* What the library allocates beyond its stream record is bounded by its
 * state record (under 16 KB) and the window, hash and pending buffers. */
constexpr unsigned int kStateAllowance = 16384;

voidpf ws_alloc(voidpf opaque, uInt items, uInt size)
{
    auto *ws = (struct ws_header *)opaque;
    unsigned long n = ((unsigned long)items * size + 15) & ~15ul;
    if ((unsigned long)(ws->end - ws->next) < n)
        return Z_NULL;
    char *p = ws->next;
    ws->next += n;
    return p;
}

void ws_free(voidpf, voidpf) {}

struct ws_header *ws_of(struct zlib_ws_stream *s) { return (struct ws_header *)s->workspace; }

void ws_start(struct zlib_ws_stream *s, unsigned long size)
{
    struct ws_header *ws = ws_of(s);
    char *base = (char *)s->workspace;
    ws->next = base + ((sizeof(*ws) + 15) & ~15ul);
    ws->end = base + size;
    ws->strm.zalloc = ws_alloc;
    ws->strm.zfree = ws_free;
    ws->strm.opaque = ws;
}

/* Copies the caller's positions in, runs, and copies them back. */
template <typename F> int ws_run(struct zlib_ws_stream *s, F f)
{
    z_stream *z = &ws_of(s)->strm;
    z->next_in = (Bytef *)s->next_in;
    z->avail_in = s->avail_in;
    z->next_out = s->next_out;
    z->avail_out = s->avail_out;
    int ret = f(z);
    s->next_in = z->next_in;
    s->avail_in = z->avail_in;
    s->next_out = z->next_out;
    s->avail_out = z->avail_out;
    s->total_in = z->total_in;
    s->total_out = z->total_out;
    return ret;
}

unsigned long deflate_size(int windowBits, int memLevel)
{
    if (windowBits < 0)
        windowBits = -windowBits;
    unsigned long w = 1ul << windowBits;
    unsigned long hash = 1ul << (memLevel + 7);
    unsigned long lit = 1ul << (memLevel + 6);
    return ((sizeof(struct ws_header) + 15) & ~15ul) + kStateAllowance + 2 * w + 2 * w + 2 * hash + 4 * lit +
           64;
}

} // namespace

extern "C" int zlib_deflate_workspacesize(int windowBits, int memLevel)
{
    return (int)deflate_size(windowBits, memLevel);
}

extern "C" int zlib_deflateInit2(struct zlib_ws_stream *s, int level, int method, int windowBits, int memLevel,
                                 int strategy)
{
    ws_start(s, deflate_size(windowBits, memLevel));
    return ws_run(s, [&](z_stream *z) { return deflateInit2(z, level, method, windowBits, memLevel, strategy); });
}

extern "C" int zlib_deflateReset(struct zlib_ws_stream *s)
{
    return ws_run(s, [](z_stream *z) { return deflateReset(z); });
}

extern "C" int zlib_deflate(struct zlib_ws_stream *s, int flush)
{
    return ws_run(s, [flush](z_stream *z) { return deflate(z, flush); });
}

extern "C" int zlib_deflateEnd(struct zlib_ws_stream *s) { return deflateEnd(&ws_of(s)->strm); }

extern "C" int zlib_inflate_workspacesize(void)
{
    return (int)(((sizeof(struct ws_header) + 15) & ~15ul) + kStateAllowance + (1ul << 15) + 64);
}

extern "C" int zlib_inflateInit2(struct zlib_ws_stream *s, int windowBits)
{
    ws_start(s, (unsigned long)zlib_inflate_workspacesize());
    return ws_run(s, [windowBits](z_stream *z) { return inflateInit2(z, windowBits); });
}

extern "C" int zlib_inflateReset(struct zlib_ws_stream *s)
{
    return ws_run(s, [](z_stream *z) { return inflateReset(z); });
}

extern "C" int zlib_inflate(struct zlib_ws_stream *s, int flush)
{
    return ws_run(s, [flush](z_stream *z) { return inflate(z, flush); });
}

extern "C" int zlib_inflateEnd(struct zlib_ws_stream *s) { return inflateEnd(&ws_of(s)->strm); }
