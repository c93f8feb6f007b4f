#pragma once
extern char host_log[8192];
extern int host_warnings;
void host_log_clear();
extern int host_allocations;
