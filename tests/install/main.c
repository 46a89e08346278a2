/* SPDX-License-Identifier: MIT */
/* A tiny C99 client of the installed library. */
#include <shred.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char name[17];
    if (shred_init() != 0) return 1;
    if (strcmp(shred_method_name(SHRED_METHOD_GUTMANN), "Gutmann (35-pass)") != 0) return 2;
    if (shred_method_passes(SHRED_METHOD_DOD_7PASS) != 7) return 3;
    if (shred_random_alphanumeric(name, 16) != 0 || strlen(name) != 16) return 4;
    if (shred_file(NULL, SHRED_METHOD_QUICK) != -1) return 5;
    printf("client: %s\n", shred_last_error());
    shred_cleanup();
    return 0;
}
