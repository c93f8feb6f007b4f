/* Ring buffers of fixed-size elements whose capacity is a power of two:
 * in and out are free-running counters, the fill level is in - out. One
 * producer (advances in) and one consumer (advances out) need no lock; more
 * of either need one of the caller's choosing. Record fifos (element size 1)
 * keep variable-length records behind a 1- or 2-byte length header. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct __kfifo {
    unsigned int in;
    unsigned int out;
    unsigned int mask; /* capacity - 1; 0 for a fifo without storage */
    unsigned int esize;
    void *data;
};

__BEGIN_C
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
                          size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
                                size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);

/* User copies and DMA descriptions of the ring (kernel only). */
struct scatterlist;
int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied);
int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied,
                        size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize);
void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize);
__END_C

static inline unsigned int __kfifo_used(const struct __kfifo *fifo) { return fifo->in - fifo->out; }
static inline unsigned int __kfifo_unused(const struct __kfifo *fifo)
{
    return (fifo->mask + 1) - (fifo->in - fifo->out);
}
static inline void __kfifo_reset(struct __kfifo *fifo) { fifo->in = fifo->out = 0; }
