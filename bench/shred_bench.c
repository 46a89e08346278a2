/* SPDX-License-Identifier: MIT */
/*
 * shred_bench - the library's lines of the benchmark, each one call of the
 * public API, so that a run costs what an application pays.
 *
 *   shred_bench file PATH quick|zero|dod3|dod7|gutmann
 *       quick, dod3, dod7, gutmann: shred_file() with that method;
 *       zero: one fixed pass of 0x00, shred_file_internal(Custom, 1 pass)
 *   shred_bench tree DIR           shred_directory_recursive(DIR, Quick)
 *   shred_bench path PATH quick|dod3|totals|events THREADS
 *                                  shred_path() with that method and thread
 *                                  count; a directory is walked (recursive);
 *                                  totals: Quick, counting the walk first;
 *                                  events: Quick, with an on_event callback
 *                                  paced at 100 ms, as the tool paces its own
 *   shred_bench jobs PATH...       every PATH as a background Quick job, all
 *                                  at once; waits for all of them
 *   shred_bench serial PATH...     shred_file(PATH, Quick), one after another
 *   shred_bench stack PATH         shreds PATH (Quick) on a thread with
 *                                  default attributes, as a job's worker
 *                                  does, and prints the KiB of that thread's
 *                                  stack that are resident afterwards
 *
 * With SHRED_BENCH_RSS=FILE, `jobs` samples its resident memory every
 * millisecond from /proc/self/smaps_rollup (exact, unlike the kernel's
 * high-water mark, whose per-CPU counters may lag by megabytes) and writes
 * "RSS_BEFORE RSS_PEAK ANON_BEFORE ANON_PEAK" in KiB to FILE: resident and
 * anonymous memory before the first submission, and the most seen while
 * the jobs ran.
 *
 * Exit status 0 on success; a failure prints the library's message and
 * exits 1.
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "shred.h"

static int report(const char *path) {
    fprintf(stderr, "shred_bench: %s: %s\n", path, shred_last_error());
    return 1;
}

static int file_line(const char *path, const char *how) {
    int32_t result;
    if (strcmp(how, "quick") == 0)
        result = shred_file(path, SHRED_METHOD_QUICK);
    else if (strcmp(how, "zero") == 0)
        result = shred_file_internal(path, SHRED_METHOD_CUSTOM, 1, NULL);
    else if (strcmp(how, "dod3") == 0)
        result = shred_file(path, SHRED_METHOD_DOD_3PASS);
    else if (strcmp(how, "dod7") == 0)
        result = shred_file(path, SHRED_METHOD_DOD_7PASS);
    else if (strcmp(how, "gutmann") == 0)
        result = shred_file(path, SHRED_METHOD_GUTMANN);
    else {
        fprintf(stderr, "shred_bench: unknown method: %s\n", how);
        return 2;
    }
    return result == 0 ? 0 : report(path);
}

static int tree_line(const char *path) {
    return shred_directory_recursive(path, SHRED_METHOD_QUICK) == 0 ? 0 : report(path);
}

/* The least a caller's callback does: it looks at the event. */
static int32_t count_event(const shred_event *event, void *user) {
    (void)event;
    ++*(volatile uint64_t *)user;
    return 0;
}

static int path_line(const char *path, const char *how, const char *threads) {
    volatile uint64_t events = 0;
    shred_options options;
    shred_outcome outcome;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.method = strcmp(how, "dod3") == 0 ? SHRED_METHOD_DOD_3PASS : SHRED_METHOD_QUICK;
    options.flags = SHRED_FLAG_RECURSIVE;
    /* "totals": Quick, counting the whole walk first. */
    if (strcmp(how, "totals") == 0) options.flags |= SHRED_FLAG_WALK_TOTALS;
    /* "events": Quick, with a callback at the pace a display is given. */
    if (strcmp(how, "events") == 0) {
        options.on_event = count_event;
        options.user = (void *)&events;
        options.progress_interval_ms = 100;
    }
    options.threads = atoi(threads);
    memset(&outcome, 0, sizeof outcome);
    outcome.size = sizeof outcome;
    if (shred_path(path, &options, &outcome) == 0) return 0;
    fprintf(stderr, "shred_bench: %s: %s\n", path, outcome.message);
    return 1;
}

static int serial_line(int count, char **paths) {
    for (int k = 0; k < count; ++k)
        if (shred_file(paths[k], SHRED_METHOD_QUICK) != 0) return report(paths[k]);
    return 0;
}

struct memory {
    long rss_kib;
    long anonymous_kib;
};

/* This process's resident and anonymous KiB, exactly (its page tables are
 * walked), or zeros. Reads into the stack: the sampling must not grow the
 * heap it measures. */
static struct memory memory_now(void) {
    struct memory now = {0, 0};
    char text[4096];
    int fd = open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return now;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return now;
    text[got] = '\0';
    const char *rss = strstr(text, "\nRss:");
    const char *anonymous = strstr(text, "\nAnonymous:");
    if (rss != NULL) now.rss_kib = strtol(rss + 5, NULL, 10);
    if (anonymous != NULL) now.anonymous_kib = strtol(anonymous + 11, NULL, 10);
    return now;
}

static int jobs_line(int count, char **paths) {
    int32_t ids[SHRED_MAX_JOBS];
    if (count > SHRED_MAX_JOBS) count = SHRED_MAX_JOBS;
    const char *rss_file = getenv("SHRED_BENCH_RSS");
    shred_async_init();
    struct memory before = {0, 0};
    if (rss_file != NULL) before = memory_now();
    struct memory peak = before;
    for (int k = 0; k < count; ++k) {
        ids[k] = shred_file_async(paths[k], SHRED_METHOD_QUICK);
        if (ids[k] < 0) return report(paths[k]);
    }
    /* Waits as a caller would, polling; a millisecond is far below the
     * resolution that matters for files of megabytes. */
    const struct timespec pause = {0, 1000000};
    int result = 0;
    for (int k = 0; k < count; ++k) {
        while (shred_is_complete(ids[k]) == SHRED_JOB_RUNNING && shred_progress(ids[k]) >= 0) {
            if (rss_file != NULL) {
                struct memory now = memory_now();
                if (now.rss_kib > peak.rss_kib) peak.rss_kib = now.rss_kib;
                if (now.anonymous_kib > peak.anonymous_kib) peak.anonymous_kib = now.anonymous_kib;
            }
            nanosleep(&pause, NULL);
        }
        if (shred_is_complete(ids[k]) != SHRED_JOB_DONE) result = report(paths[k]);
    }
    shred_cleanup();
    if (rss_file != NULL) {
        FILE *out = fopen(rss_file, "w");
        if (out != NULL) {
            fprintf(out, "%ld %ld %ld %ld\n", before.rss_kib, peak.rss_kib, before.anonymous_kib,
                    peak.anonymous_kib);
            fclose(out);
        }
    }
    return result;
}

struct stack_probe {
    const char *path;
    int32_t result;
    size_t resident_kib;
};

/* Resident pages of the calling thread's whole stack mapping, in KiB. */
static size_t resident_stack_kib(void) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void *base = NULL;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t pages = size / page;
    unsigned char *map = calloc(pages, 1);
    size_t resident = 0;
    if (map != NULL && mincore(base, pages * page, map) == 0)
        for (size_t k = 0; k < pages; ++k) resident += map[k] & 1;
    free(map);
    return resident * page / 1024;
}

static void *stack_probe_thread(void *argument) {
    struct stack_probe *probe = argument;
    probe->result = shred_file_internal(probe->path, SHRED_METHOD_QUICK, 1, NULL);
    probe->resident_kib = resident_stack_kib();
    return NULL;
}

static int stack_line(const char *path) {
    struct stack_probe probe = {path, -1, 0};
    pthread_t thread;
    if (pthread_create(&thread, NULL, stack_probe_thread, &probe) != 0) return 1;
    pthread_join(thread, NULL);
    if (probe.result != 0) return report(path);
    printf("%zu\n", probe.resident_kib);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "file") == 0) return file_line(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "tree") == 0) return tree_line(argv[2]);
    if (argc == 5 && strcmp(argv[1], "path") == 0) return path_line(argv[2], argv[3], argv[4]);
    if (argc >= 2 && strcmp(argv[1], "jobs") == 0) return jobs_line(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "serial") == 0) return serial_line(argc - 2, argv + 2);
    if (argc == 3 && strcmp(argv[1], "stack") == 0) return stack_line(argv[2]);
    fprintf(stderr,
            "usage: shred_bench file PATH quick|zero|dod3|dod7|gutmann | tree DIR |\n"
            "       path PATH quick|dod3|totals|events THREADS |\n"
            "       jobs PATH... | serial PATH... | stack PATH\n");
    return 2;
}
