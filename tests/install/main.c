/* SPDX-License-Identifier: MIT */
/* A tiny C99 client of the installed library: the first tier, and the
   extended interface on a file of its own making. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <shred.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int count_events(const shred_event *event, void *user) {
    if (event->kind == SHRED_EVENT_FILE_DONE) ++*(int *)user;
    return 0;
}

/* Each check returns a code of its own, 10 to 15, which main() hands on as the exit status next to
   its own 1 to 5, so the number alone names the step that failed. */
static int extended_tier(void) {
    char path[] = "/tmp/shred-client-XXXXXX";
    int fd;
    shred_options options;
    shred_outcome outcome;
    int done = 0;
    if (shred_version() / 10000 != SHRED_VERSION_MAJOR) return 10;
    fd = mkstemp(path);
    if (fd < 0) return 11;
    /* The 11 bytes are the text without its terminating zero; close() runs only after a full
       write. */
    if (write(fd, "client data", 11) != 11 || close(fd) != 0) return 12;
    memset(&options, 0, sizeof options);
    /* Set after the memset, which would clear it again. */
    options.size = sizeof options;
    options.method = SHRED_METHOD_DOD_3PASS;
    options.on_event = count_events;
    options.user = &done;
    memset(&outcome, 0, sizeof outcome);
    outcome.size = sizeof outcome;
    if (shred_path(path, &options, &outcome) != 0) return 13;
    if (outcome.files_shredded != 1 || outcome.passes_completed != 3 || done != 1) return 14;
    /* The first call removed the file, so the same path must now fail, with ENOENT in the outcome. */
    if (shred_path(path, &options, &outcome) != -1 || outcome.error != ENOENT) return 15;
    return 0;
}

int main(void) {
    /* Sixteen characters and the terminating zero. */
    char name[17];
    int status;
    if (shred_init() != 0) return 1;
    if (strcmp(shred_method_name(SHRED_METHOD_GUTMANN), "Gutmann (35-pass)") != 0) return 2;
    if (shred_method_passes(SHRED_METHOD_DOD_7PASS) != 7) return 3;
    if (shred_random_alphanumeric(name, 16) != 0 || strlen(name) != 16) return 4;
    if (shred_file(NULL, SHRED_METHOD_QUICK) != -1) return 5;
    printf("client: %s\n", shred_last_error());
    status = extended_tier();
    shred_cleanup();
    return status;
}
