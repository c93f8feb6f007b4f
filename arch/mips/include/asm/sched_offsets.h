/* Offsets in the task record that the context switch uses; the task
 * header checks them against the record. */
#pragma once

#define TASK_STACK     4
#define TASK_THREAD    40
#define THREAD_REG16   0
#define THREAD_REG29   32
#define THREAD_REG30   36
#define THREAD_REG31   40
#define THREAD_STATUS  44
#define THREAD_FPU     48
#define THREAD_FCR31   (THREAD_FPU + 256)
