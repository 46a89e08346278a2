/* SPDX-License-Identifier: MIT */
#define _POSIX_C_SOURCE 200809L
#include <shred.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char **argv) {
    const struct timespec tenth = {0, 100 * 1000 * 1000};
    int32_t job;
    int done;
    if (argc < 2) {
        fprintf(stderr, "usage: background_job FILE\n");
        return 2;
    }
    job = shred_file_async(argv[1], SHRED_METHOD_GUTMANN);
    if (job < 0) {
        fprintf(stderr, "shred: %s\n", shred_last_error());
        return 1;
    }
    while (shred_is_complete(job) == SHRED_JOB_RUNNING) {
        printf("\r%3d%%", shred_progress(job));
        /* The text has no newline, so a line-buffered stdout would hold the percentage back
           without this flush. */
        fflush(stdout);
        nanosleep(&tenth, NULL); /* shred_cancel(job) would stop it here */
    }
    /* The loop also ends on failure, so the status is read again, and before shred_cleanup() frees
       the job's slot, after which the id would give -1. */
    done = shred_is_complete(job) == SHRED_JOB_DONE;
    printf("\r%s\n", done ? "100% shredded" : shred_last_error());
    shred_cleanup(); /* joins every worker */
    return done ? 0 : 1;
}
