/* deny_write_execute: runs a program under the filter that systemd's
 * MemoryDenyWriteExecute=yes installs (deny_write_execute.h), as a hardened unit would.
 *
 *   deny_write_execute PROGRAM [ARGUMENT...]
 *
 * Exits 127 with a line on standard error when the filter cannot be installed or the
 * program cannot be started. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "deny_write_execute.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: deny_write_execute PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    if (install_deny_write_execute_filter() != 0) {
        fprintf(stderr, "deny_write_execute: could not install the filter: %s\n", strerror(errno));
        return 127;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "deny_write_execute: could not run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
