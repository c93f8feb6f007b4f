/* The syslog actions of the kernel log: the system call and /proc/kmsg
 * both go through do_syslog. */
#pragma once

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

/* Who asks: the system call, or /proc/kmsg (checked once, at open). */
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

#ifdef __cplusplus
extern "C" {
#endif
int do_syslog(int type, char *buf, int len, int source);
int check_syslog_permissions(int type, int source);
long sys_syslog(int type, char *buf, int len);
extern int dmesg_restrict;
#ifdef __cplusplus
}
#endif
