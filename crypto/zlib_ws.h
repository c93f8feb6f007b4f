/* The workspace form of the zlib streams the "deflate" algorithm uses: the
 * caller sizes and allocates each stream's workspace once, and the stream
 * takes all its memory from it. An adapter over the zlib dependency. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define Z_OK 0
#define Z_STREAM_END 1
#define Z_SYNC_FLUSH 2
#define Z_FINISH 4
#define Z_DEFLATED 8
#define Z_DEFAULT_COMPRESSION (-1)
#define Z_DEFAULT_STRATEGY 0
#define DEF_MEM_LEVEL 8

struct zlib_ws_stream {
    const u8 *next_in;
    unsigned int avail_in;
    unsigned long total_in;
    u8 *next_out;
    unsigned int avail_out;
    unsigned long total_out;
    void *workspace;
};

__BEGIN_C
int zlib_deflate_workspacesize(int windowBits, int memLevel);
int zlib_deflateInit2(struct zlib_ws_stream *strm, int level, int method, int windowBits, int memLevel,
                      int strategy);
int zlib_deflateReset(struct zlib_ws_stream *strm);
int zlib_deflate(struct zlib_ws_stream *strm, int flush);
int zlib_deflateEnd(struct zlib_ws_stream *strm);
int zlib_inflate_workspacesize(void);
int zlib_inflateInit2(struct zlib_ws_stream *strm, int windowBits);
int zlib_inflateReset(struct zlib_ws_stream *strm);
int zlib_inflate(struct zlib_ws_stream *strm, int flush);
int zlib_inflateEnd(struct zlib_ws_stream *strm);
__END_C
