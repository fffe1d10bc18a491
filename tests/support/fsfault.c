/* Preloaded (LD_PRELOAD) into a child program, so that a test can end it at a
 * known moment or make its disk full. It interposes rename() and renameat();
 * only renames whose new path ends with $SORVANE_FSFAULT_TARGET are counted:
 *   SORVANE_FSFAULT_KILL_AFTER=N  SIGKILL right after the N-th counted rename succeeded
 *   SORVANE_FSFAULT_FAIL_FROM=N   the N-th counted rename and all later ones fail with ENOSPC
 *   SORVANE_FSFAULT_COUNT_FILE=P  the count so far is written to P after each counted rename
 * Without a target the library changes nothing. The settings are read once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameAtFn)(int, const char*, int, const char*);

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char* g_target;
static size_t g_targetLength;
static long g_killAfter;
static long g_failFrom;
static char* g_countFile;
static long g_count;
static RenameFn g_rename;
static RenameAtFn g_renameat;

static long numberFrom(const char* name) {
    const char* text = getenv(name);
    if (!text || !*text) return 0;
    char* end = NULL;
    const long n = strtol(text, &end, 10);
    return *end == '\0' && n > 0 ? n : 0;
}

/* Copies: the program may change its environment later. */
static char* textFrom(const char* name) {
    const char* text = getenv(name);
    return text && *text ? strdup(text) : NULL;
}

static void setUp(void) {
    /* Through the pointer's bytes: ISO C has no cast from void* to a function. */
    void* next = dlsym(RTLD_NEXT, "rename");
    memcpy(&g_rename, &next, sizeof g_rename);
    next = dlsym(RTLD_NEXT, "renameat");
    memcpy(&g_renameat, &next, sizeof g_renameat);
    g_target = textFrom("SORVANE_FSFAULT_TARGET");
    g_targetLength = g_target ? strlen(g_target) : 0;
    g_killAfter = numberFrom("SORVANE_FSFAULT_KILL_AFTER");
    g_failFrom = numberFrom("SORVANE_FSFAULT_FAIL_FROM");
    g_countFile = textFrom("SORVANE_FSFAULT_COUNT_FILE");
}

static int counted(const char* newPath) {
    if (!g_target || !newPath) return 0;
    const size_t length = strlen(newPath);
    return length >= g_targetLength && strcmp(newPath + length - g_targetLength, g_target) == 0;
}

static void writeCount(long count) {
    if (!g_countFile) return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%ld", count);
    const int fd = open(g_countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, (size_t)n) != n) {
        /* Nothing to do: the test finds a short count. */
    }
    close(fd);
}

/* `doRename` does the real rename; counted ones get their fault here. */
static int faulted(const char* newPath, int (*doRename)(const void*), const void* call) {
    pthread_once(&g_once, setUp);
    if (!counted(newPath)) return doRename(call);
    pthread_mutex_lock(&g_lock);
    const long number = ++g_count;
    int result;
    int error;
    if (g_failFrom && number >= g_failFrom) {
        result = -1;
        error = ENOSPC;
    } else {
        result = doRename(call);
        error = errno;
    }
    writeCount(number);
    if (result == 0 && g_killAfter && number == g_killAfter) kill(getpid(), SIGKILL);
    pthread_mutex_unlock(&g_lock);
    errno = error;
    return result;
}

struct RenameCall {
    const char* from;
    const char* to;
};
struct RenameAtCall {
    int fromDir;
    const char* from;
    int toDir;
    const char* to;
};

static int realRename(const void* p) {
    const struct RenameCall* c = (const struct RenameCall*)p;
    if (!g_rename) {
        errno = ENOSYS;
        return -1;
    }
    return g_rename(c->from, c->to);
}

static int realRenameAt(const void* p) {
    const struct RenameAtCall* c = (const struct RenameAtCall*)p;
    if (!g_renameat) {
        errno = ENOSYS;
        return -1;
    }
    return g_renameat(c->fromDir, c->from, c->toDir, c->to);
}

int rename(const char* from, const char* to) {
    const struct RenameCall call = {from, to};
    return faulted(to, realRename, &call);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    const struct RenameAtCall call = {fromDir, from, toDir, to};
    return faulted(to, realRenameAt, &call);
}
