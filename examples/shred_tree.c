/* SPDX-License-Identifier: MIT */
#include <shred.h>
#include <stdio.h>
#include <string.h>

/* Calls may come from any of the call's threads but never overlap, so the printing needs no lock. */
static int32_t show(const shred_event *event, void *user) {
    (void)user;
    if (event->kind == SHRED_EVENT_FILE_DONE) printf("removed %s\n", event->path);
    if (event->kind == SHRED_EVENT_FILE_FAILED) printf("failed %s: %s\n", event->path, event->message);
    return 0; /* non-zero would stop the call */
}

int main(int argc, char **argv) {
    shred_options options;
    shred_outcome outcome;
    if (argc < 2) {
        fprintf(stderr, "usage: shred_tree PATH\n");
        return 2;
    }
    /* Zeroing leaves the fields not set below at their defaults: passes 0 takes the method's own
       3, and a null cancel means no stop flag. */
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.method = SHRED_METHOD_DOD_3PASS;
    options.flags = SHRED_FLAG_RECURSIVE | SHRED_FLAG_REMOVE_OTHERS;
    options.threads = 4;
    options.on_event = show;
    memset(&outcome, 0, sizeof outcome);
    outcome.size = sizeof outcome;
    if (shred_path(argv[1], &options, &outcome) != 0) {
        fprintf(stderr, "shred: %s\n", outcome.message);
        return 1;
    }
    printf("%lld files, %lld directories kept\n", (long long)outcome.files_shredded,
           (long long)outcome.dirs_kept);
    /* shred_path() can return 0 with a directory kept, so one left standing still gives exit
       status 1. */
    return outcome.dirs_kept == 0 ? 0 : 1;
}
