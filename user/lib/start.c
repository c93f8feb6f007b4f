/* From the kernel's initial stack to main, and out again through exit. */
#include <stdlib.h>
#include <uapi/asm/auxvec.h>
#include <unistd.h>

char **environ;
unsigned long *__auxv;
void *__initial_sp;
int errno;

int main(int argc, char **argv, char **envp);

void __start_main(long *sp) __attribute__((noreturn));
void __start_main(long *sp)
{
    __initial_sp = sp;
    int argc = (int)sp[0];
    char **argv = (char **)(sp + 1);
    char **envp = argv + argc + 1;
    char **p = envp;
    while (*p)
        p++;
    environ = envp;
    __auxv = (unsigned long *)(p + 1);
    exit(main(argc, argv, envp));
}

unsigned long getauxval(unsigned long type)
{
    for (unsigned long *a = __auxv; a && a[0] != AT_NULL; a += 2)
        if (a[0] == type)
            return a[1];
    return 0;
}

char *getenv(const char *name)
{
    size_t n = 0;
    while (name[n])
        n++;
    for (char **e = environ; e && *e; e++) {
        size_t i = 0;
        while (i < n && (*e)[i] == name[i])
            i++;
        if (i == n && (*e)[n] == '=')
            return *e + n + 1;
    }
    return 0;
}

void exit(int status)
{
    __syscall(__NR_exit_group, status, 0, 0, 0, 0, 0, 0);
    _exit(status);
}

void abort(void)
{
    raise(SIGABRT);
    _exit(127);
}
