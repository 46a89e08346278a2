/* SPDX-License-Identifier: MIT */
#include <shred.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: shred_file FILE\n");
        return 2;
    }
    if (shred_file(argv[1], SHRED_METHOD_DOD_3PASS) != 0) {
        fprintf(stderr, "shred: %s\n", shred_last_error());
        return 1;
    }
    /* The statistics text is process-wide and a failure leaves it unchanged, so it is printed only
       after success. */
    printf("%s\n", shred_stats_json());
    return 0;
}
