/* Runs a command and prints the processor time it took, user and system, in
 * microseconds, on file descriptor 3 (the command keeps its standard output
 * and error): less disturbed by other load on the machine than the clock.
 *   cpu_time COMMAND [ARG...]
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    const long long us = (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec +
                         (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec;
    dprintf(3, "%lld\n", us);
    return 0;
}
