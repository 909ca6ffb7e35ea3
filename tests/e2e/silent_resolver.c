/* A resolver that never answers for one name, for the end-to-end tests. Preloaded into
   the bridge (LD_PRELOAD), it stands in for the C library's getaddrinfo: a lookup of the
   name in QB_SILENT_HOST appends the name to the file QB_SILENT_LOG as it starts, waits
   QB_SILENT_SECS seconds (60 unless set) or until the file QB_SILENT_RELEASE exists, and
   then fails as a lookup whose resolver timed out does. Every other name goes to the C
   library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                struct addrinfo** results) {
    const char* silent = getenv("QB_SILENT_HOST");
    if (name != NULL && silent != NULL && strcmp(name, silent) == 0) {
        const char* log = getenv("QB_SILENT_LOG");
        FILE* file = log != NULL ? fopen(log, "a") : NULL;
        if (file != NULL) {
            fprintf(file, "%s\n", name);
            fclose(file);
        }
        const char* secs = getenv("QB_SILENT_SECS");
        const char* release = getenv("QB_SILENT_RELEASE");
        for (long waits = (secs != NULL ? atol(secs) : 60) * 20; waits > 0; --waits) {
            if (release != NULL && access(release, F_OK) == 0) break;
            struct timespec pause = {0, 50 * 1000 * 1000};
            while (nanosleep(&pause, &pause) != 0) {
            }
        }
        return EAI_AGAIN;
    }
    getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return next(name, service, hints, results);
}
