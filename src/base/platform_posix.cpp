// POSIX platform layer: pthreads, sysconf, CLOCK_MONOTONIC.
#include "platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <time.h>
#include <unistd.h>

// A thread's handle keeps its pthread_t as a uintptr_t, and qv_thread_join, qv_thread_detach and
// qv_thread_cpu_ns cast it back, so the round trip must lose no bits.
static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit a handle");
static_assert(sizeof(pthread_once_t) <= sizeof(void *) && alignof(pthread_once_t) <= alignof(void *),
              "a pthread_once_t must fit qv_once");

// The pthread mutex lives on the heap behind m->h. On failure h is left null and -1 returned,
// which qv_mutex_destroy then treats as nothing to free.
int qv_mutex_init(qv_mutex *m)
{
    auto *p = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!p || pthread_mutex_init(p, nullptr) != 0) {
        free(p);
        m->h = nullptr;
        return -1;
    }
    m->h = p;
    return 0;
}

void qv_mutex_lock(qv_mutex *m) { pthread_mutex_lock(static_cast<pthread_mutex_t *>(m->h)); }
void qv_mutex_unlock(qv_mutex *m) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m->h)); }

void qv_mutex_destroy(qv_mutex *m)
{
    // A null handle (failed init, or destroyed already) is skipped, so destroying twice is
    // harmless.
    if (!m->h)
        return;
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m->h));
    free(m->h);
    m->h = nullptr;
}

int qv_cond_init(qv_cond *cv)
{
    auto *p = static_cast<pthread_cond_t *>(malloc(sizeof(pthread_cond_t)));
    if (!p || pthread_cond_init(p, nullptr) != 0) {
        free(p);
        cv->h = nullptr;
        return -1;
    }
    cv->h = p;
    return 0;
}

void qv_cond_wait(qv_cond *cv, qv_mutex *m)
{
    pthread_cond_wait(static_cast<pthread_cond_t *>(cv->h), static_cast<pthread_mutex_t *>(m->h));
}
// The condition uses default attributes, so its deadline is absolute on CLOCK_REALTIME. Carry
// example: tv_nsec 900000000 plus 250 ms gives 1150000000, which becomes one more second and
// 150000000. The result is dropped: a timeout and a wakeup look alike, so callers must check their
// condition again.
void qv_cond_wait_ms(qv_cond *cv, qv_mutex *m, uint32_t ms)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(static_cast<pthread_cond_t *>(cv->h), static_cast<pthread_mutex_t *>(m->h), &ts);
}

void qv_cond_signal(qv_cond *cv) { pthread_cond_signal(static_cast<pthread_cond_t *>(cv->h)); }
void qv_cond_broadcast(qv_cond *cv) { pthread_cond_broadcast(static_cast<pthread_cond_t *>(cv->h)); }

void qv_cond_destroy(qv_cond *cv)
{
    if (!cv->h)
        return;
    pthread_cond_destroy(static_cast<pthread_cond_t *>(cv->h));
    free(cv->h);
    cv->h = nullptr;
}

namespace {
struct thread_start {
    qv_thread_body body;
    void *arg;
};
}

// The start block is copied and freed before the body runs, so it is owned by the new thread once
// pthread_create succeeds, and by the creator (freed at the failure branch) otherwise.
static void *thread_trampoline(void *p)
{
    thread_start start = *static_cast<thread_start *>(p);
    free(p);
    start.body(start.arg);
    return nullptr;
}

int qv_thread_create(qv_thread *t, qv_thread_body body, void *arg)
{
    auto *start = static_cast<thread_start *>(malloc(sizeof(thread_start)));
    if (!start)
        return -1;
    start->body = body;
    start->arg = arg;
    // The thread starts with every asynchronous signal blocked (it inherits
    // the mask), so the host's handlers run on the host's own threads and
    // never interrupt the walk. Faults still reach their handlers.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&all, sig);
    // The mask must be set before pthread_create for the thread to inherit it, and is restored
    // right after so the calling thread keeps its own.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread_trampoline, start);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        free(start);
        return -1;
    }
    t->h = (uintptr_t)tid;
    return 0;
}

int qv_thread_join(qv_thread *t, void **out)
{
    // The thread's return value is dropped, so *out is always null and the result always 0.
    pthread_join((pthread_t)t->h, nullptr);
    t->h = 0;
    if (out)
        *out = nullptr;
    return 0;
}

void qv_thread_detach(qv_thread *t)
{
    pthread_detach((pthread_t)t->h);
    t->h = 0;
}

void qv_thread_exit(void)
{
    pthread_exit(nullptr);
}

// POSIX has nothing here to cancel; the call is a no-op.
void qv_thread_cancel_io(const qv_thread *) {}

void qv_pin_library(void)
{
    // Opening ourselves again with RTLD_NODELETE makes every later dlclose
    // leave the code mapped; the handle is kept on purpose.
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&qv_pin_library), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// A zeroed qv_once is an unused pthread_once_t (PTHREAD_ONCE_INIT is 0).
void qv_once_run(qv_once *once, void (*fn)(void))
{
    static_assert(PTHREAD_ONCE_INIT == 0, "a zeroed qv_once must be PTHREAD_ONCE_INIT");
    pthread_once(reinterpret_cast<pthread_once_t *>(&once->h), fn);
}

int qv_cpu_count(void)
{
    // sysconf returns -1 on failure; at least one CPU is always reported.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

void qv_sleep_us(uint32_t us)
{
    timespec ts{(time_t)(us / 1000000u), (long)(us % 1000000u) * 1000L};
    // nanosleep writes the time still left into ts, so a sleep cut short by a signal resumes with
    // the remainder, not the full time.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t qv_thread_cpu_ns(const qv_thread *t)
{
    clockid_t id;
    timespec ts;
    // 0 stands for unknown, both when the thread has no CPU clock and when reading it fails.
    if (pthread_getcpuclockid((pthread_t)t->h, &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t qv_time_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example 12 s and 345678901 ns give 12345 ms; the clock is monotonic, so it suits timing
    // but not dates.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

const char *qv_platform_name(void) { return "linux"; }

// realpath() looks at each component with a call of its own, each of which
// resolves the path so far again: for a root thousands of levels deep that
// is millions of steps. The kernel names what it opened in one.
static char *opened_path(const char *path)
{
    // O_PATH opens the path without reading it, so the directory's own permissions do not stop
    // this.
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    size_t cap = 4096;
    char *buf = nullptr;
    for (;;) {
        char *grown = static_cast<char *>(realloc(buf, cap));
        if (!grown)
            break;
        buf = grown;
        ssize_t n = readlink(link, buf, cap);
        if (n < 0)
            break;
        // readlink truncates silently, so a result that fills the buffer may be cut short; the
        // loop doubles cap and reads again.
        if ((size_t)n < cap) {
            buf[n] = '\0';
            static const char gone[] = " (deleted)";
            size_t g = sizeof gone - 1;
            // The result must be absolute and must not end in " (deleted)", which the kernel
            // appends when what was opened has been unlinked.
            bool usable = buf[0] == '/' && !((size_t)n >= g && strcmp(buf + n - g, gone) == 0);
            close(fd);
            if (usable)
                return buf;
            free(buf);
            return nullptr;
        }
        cap *= 2;
    }
    close(fd);
    free(buf);
    return nullptr;
}

char *qv_real_path(const char *path)
{
    if (char *p = opened_path(path))
        return p;
    // A path the system cannot open whole: realpath() would take as long
    // to find that its answer cannot be had either.
    if (strlen(path) >= PATH_MAX)
        return nullptr;
    return realpath(path, nullptr);
}

// Relative paths are joined to the working directory as they are; ".", ".." and links are left
// unresolved. An empty path is copied as it is.
char *qv_absolute_path(const char *path)
{
    size_t len = strlen(path);
    if (path[0] == '/' || path[0] == '\0') {
        char *copy = static_cast<char *>(malloc(len + 1));
        if (copy)
            memcpy(copy, path, len + 1);
        return copy;
    }
    char *cwd = getcwd(nullptr, 0);
    if (!cwd)
        return nullptr;
    size_t n = strlen(cwd);
    // The separator is added only when cwd lacks a trailing one: cwd "/home" and "a" give
    // "/home/a", cwd "/" and "a" give "/a".
    bool sep = n == 0 || cwd[n - 1] != '/';
    char *abs = static_cast<char *>(malloc(n + (sep ? 1 : 0) + len + 1));
    if (abs) {
        memcpy(abs, cwd, n);
        if (sep)
            abs[n++] = '/';
        memcpy(abs + n, path, len + 1);
    }
    free(cwd);
    return abs;
}
