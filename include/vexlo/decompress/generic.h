/* The uniform interface of the boot-time decompressors.
 *
 * A front end reads its input from inbuf (len bytes) or, when inbuf is NULL,
 * through fill; it writes its output into outbuf or, when flush is given,
 * hands it over in chunks. It stores the number of input bytes it consumed in
 * *posp (when posp is not NULL), reports a failure once through error with a
 * fixed text, and returns 0 on success or a negative value on failure. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C

/* Puts up to size bytes into buf; returns how many it put, negative on
 * failure. */
typedef long (*decompress_fill_fn)(void *buf, unsigned long size);
/* Takes size output bytes; must return size, anything else is a failure. */
typedef long (*decompress_flush_fn)(void *buf, unsigned long size);
typedef void (*decompress_error_fn)(const char *text);

typedef int (*decompress_fn)(unsigned char *inbuf, long len, decompress_fill_fn fill,
                             decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                             decompress_error_fn error);

/* The front end for the method whose two magic bytes begin inbuf, and its
 * name through *name (when name is not NULL); NULL and a NULL name when the
 * input is shorter than two bytes or no method matches. */
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

int gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char *outbuf, long *posp, decompress_error_fn error);
/* As gunzip, writing at most out_len bytes into outbuf (0: no limit). */
int __gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
             unsigned char *outbuf, long out_len, long *posp, decompress_error_fn error);
int bunzip2(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
            unsigned char *outbuf, long *posp, decompress_error_fn error);
int unlzma(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char *outbuf, long *posp, decompress_error_fn error);
int unxz(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
         unsigned char *outbuf, long *posp, decompress_error_fn error);
int unlzo(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
          unsigned char *outbuf, long *posp, decompress_error_fn error);
int unlz4(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
          unsigned char *outbuf, long *posp, decompress_error_fn error);

/* The fill routine used when the caller gives none: always fails. */
long nofill(void *buf, unsigned long size);

__END_C
