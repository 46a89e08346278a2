/* SPDX-License-Identifier: MIT */
/*
 * A stand-in storage report for the tool's tests, loaded with LD_PRELOAD:
 * every path is on a copy-on-write file system on flash, so the tool's
 * warnings can be checked on any machine.
 */
#include <shred.h>
#include <stdio.h>
#include <string.h>

int32_t shred_storage_info(const char *path, shred_storage *info) {
    if (path == NULL || info == NULL || info->size < sizeof *info) return -1;
    memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    info->known = SHRED_STORAGE_COPY_ON_WRITE | SHRED_STORAGE_DATA_JOURNAL | SHRED_STORAGE_FLASH |
                  SHRED_STORAGE_NETWORK;
    info->flags = SHRED_STORAGE_COPY_ON_WRITE | SHRED_STORAGE_FLASH;
    snprintf(info->fs_type, sizeof info->fs_type, "btrfs");
    snprintf(info->source, sizeof info->source, "/dev/shim");
    return 0;
}
