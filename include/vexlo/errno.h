/* Error numbers: the user ABI's, plus codes that never leave the kernel. */
#pragma once

#include <uapi/asm/errno.h>

#define ERESTARTSYS           512 /* restart the call if the handler allows */
#define ERESTARTNOINTR        513 /* always restart */
#define ERESTARTNOHAND        514 /* restart if no handler ran */
#define ENOIOCTLCMD           515 /* no such ioctl for this driver */
#define ERESTART_RESTARTBLOCK 516 /* restart through restart_syscall */
#define EPROBE_DEFER          517 /* driver asks to be probed again later */
#define EOPENSTALE            518 /* open found a stale dentry */
#define EBADHANDLE            521
#define ENOTSYNC              522
#define EBADCOOKIE            523
#define ENOTSUPP              524
#define ETOOSMALL             525
#define ESERVERFAULT          526
#define EBADTYPE              527
#define EJUKEBOX              528
#define EIOCBQUEUED           529

#define MAX_ERRNO 4095
