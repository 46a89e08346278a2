/* SPDX-License-Identifier: MIT */
/*
 * shred_baseline - the floors the library is measured against, and the
 * victims it is measured on. Links nothing but the C library.
 *
 *   shred_baseline file PATH zero|random   one pass done bare: this design's
 *                                          I/O and nothing else
 *   shred_baseline file PATH behind        one 0x00 pass written behind, as
 *                                          the extended engine's large files
 *   shred_baseline tree DIR                the same with a random pass for
 *                                          every regular file of a tree,
 *                                          directories removed after
 *   shred_baseline getrandom SIZE          SIZE random bytes in 64 KiB
 *                                          requests through getrandom()
 *   shred_baseline mkfiles SIZE PATH...    victims of SIZE bytes, synced
 *   shred_baseline mktree DIR DIRS FILES SIZE
 *                                          DIRS directories of FILES victims
 *                                          of SIZE bytes each, synced
 *
 * SIZE takes a K, M or G suffix (powers of 1024). Exit status 0 on success;
 * a failure prints one line to stderr and exits 1.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHUNK 65536
#define VICTIM_CHUNK (1024 * 1024)

static uint8_t g_buffer[CHUNK];

static int die(const char *what, const char *name) {
    fprintf(stderr, "shred_baseline: %s: %s (%s)\n", what, name, strerror(errno));
    return 1;
}

static int parse_size(const char *text, int64_t *size) {
    char *end = NULL;
    long long value = strtoll(text, &end, 10);
    if (end == text || value < 0) return -1;
    switch (*end) {
        case 'K':
            value *= 1024;
            ++end;
            break;
        case 'M':
            value *= 1024 * 1024;
            ++end;
            break;
        case 'G':
            value *= 1024 * 1024 * 1024;
            ++end;
            break;
        default: break;
    }
    if (*end != '\0') return -1;
    *size = value;
    return 0;
}

static void fill_random(uint8_t *buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got > 0) {
            filled += (size_t)got;
        } else if (errno != EINTR) {
            perror("shred_baseline: getrandom");
            exit(1);
        }
    }
}

static int write_all(int fd, const uint8_t *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t wrote = write(fd, data + done, length - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return -1;
        done += (size_t)wrote;
    }
    return 0;
}

#define BEHIND_CHUNK (1024 * 1024)
#define BEHIND_WINDOW (4 * 1024 * 1024)

/* One 0x00 pass written behind, as the extended engine's write-behind
 * path does it: 1 MiB writes, each 4 MiB window handed to writeback once
 * written, the one before waited for and dropped from the page cache;
 * fdatasync, truncate, rename to a random name, unlink, and the
 * directory's fsync. */
static int bare_behind(int dir_fd, const char *name, int fd, int64_t size) {
    static uint8_t chunk[BEHIND_CHUNK];
    int64_t window = 0, pending = -1;
    for (int64_t at = 0; at < size;) {
        size_t length = size - at < BEHIND_CHUNK ? (size_t)(size - at) : BEHIND_CHUNK;
        if (write_all(fd, chunk, length) != 0) return die("write", name);
        at += (int64_t)length;
        if (at - window < BEHIND_WINDOW && at < size) continue;
        if (sync_file_range(fd, window, at - window, SYNC_FILE_RANGE_WRITE) != 0)
            return die("sync_file_range", name);
        if (pending >= 0) {
            if (sync_file_range(fd, pending, window - pending,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                return die("sync_file_range", name);
            posix_fadvise(fd, pending, window - pending, POSIX_FADV_DONTNEED);
        }
        pending = window;
        window = at;
    }
    if (fdatasync(fd) != 0) return die("fdatasync", name);
    if (pending >= 0) posix_fadvise(fd, pending, size - pending, POSIX_FADV_DONTNEED);
    if (ftruncate(fd, 0) != 0) return die("ftruncate", name);
    close(fd);
    if (unlinkat(dir_fd, name, 0) != 0) return die("unlink", name);
    if (fsync(dir_fd) != 0) return die("fsync", "directory");
    return 0;
}

/* One file the way the design does it: examine, open, one pass from offset
 * 0 in 64 KiB chunks, fsync, truncate, fsync, close, rename to a random
 * name, unlink. Nothing else. */
static int bare_shred_at(int dir_fd, const char *name, int random) {
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return die("lstat", name);
    int fd = openat(dir_fd, name, O_RDWR | O_CLOEXEC);
    if (fd < 0) return die("open", name);
    if (lseek(fd, 0, SEEK_SET) < 0) return die("lseek", name);
    if (random == 2) return bare_behind(dir_fd, name, fd, status.st_size);
    if (!random) memset(g_buffer, 0, CHUNK);
    for (int64_t remaining = status.st_size; remaining > 0;) {
        size_t chunk = remaining < CHUNK ? (size_t)remaining : CHUNK;
        if (random) fill_random(g_buffer, chunk);
        if (write_all(fd, g_buffer, chunk) != 0) return die("write", name);
        remaining -= (int64_t)chunk;
    }
    if (fsync(fd) != 0) return die("fsync", name);
    if (ftruncate(fd, 0) != 0) return die("ftruncate", name);
    if (fsync(fd) != 0) return die("fsync", name);
    close(fd);

    static const char charset[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint8_t noise[16];
    char temp[32] = "__shred_";
    fill_random(noise, sizeof noise);
    for (size_t k = 0; k < sizeof noise; ++k) temp[8 + k] = charset[noise[k] % 62];
    memcpy(temp + 24, ".tmp", 5);
    if (renameat(dir_fd, name, dir_fd, temp) != 0) return die("rename", name);
    if (unlinkat(dir_fd, temp, 0) != 0) return die("unlink", temp);
    return 0;
}

static int bare_file(const char *path, const char *pattern) {
    int random = strcmp(pattern, "random") == 0 ? 1 : strcmp(pattern, "behind") == 0 ? 2 : 0;
    if (!random && strcmp(pattern, "zero") != 0) {
        fprintf(stderr, "shred_baseline: unknown pattern: %s\n", pattern);
        return 2;
    }
    /* Relative to the file's own directory, as the walker does it. */
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    const char *name = path;
    if (slash != NULL) {
        *slash = '\0';
        name = path + (slash - dir) + 1;
    }
    int dir_fd =
        slash != NULL ? open(dir[0] ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    if (slash != NULL && dir_fd < 0) return die("open directory", dir);
    int result = bare_shred_at(dir_fd, name, random);
    if (dir_fd != AT_FDCWD) close(dir_fd);
    return result;
}

/* Depth first over descriptors, as the library's walker goes. */
static int bare_walk(int dir_fd, const char *shown) {
    DIR *stream = fdopendir(dir_fd);
    if (stream == NULL) return die("fdopendir", shown);
    int result = 0;
    struct dirent *entry;
    while ((entry = readdir(stream)) != NULL) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat status;
        if (fstatat(dirfd(stream), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode)) {
            result |= bare_shred_at(dirfd(stream), name, 1);
        } else if (S_ISDIR(status.st_mode)) {
            int child = openat(dirfd(stream), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (child < 0) return die("open directory", name);
            result |= bare_walk(child, name);
            if (unlinkat(dirfd(stream), name, AT_REMOVEDIR) != 0) result |= die("rmdir", name);
        }
    }
    closedir(stream);
    return result;
}

static int bare_tree(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return die("open directory", path);
    if (bare_walk(fd, path) != 0) return 1;
    if (rmdir(path) != 0) return die("rmdir", path);
    return 0;
}

static int raw_getrandom(int64_t size) {
    for (int64_t remaining = size; remaining > 0;) {
        size_t chunk = remaining < CHUNK ? (size_t)remaining : CHUNK;
        fill_random(g_buffer, chunk);
        remaining -= (int64_t)chunk;
    }
    return 0;
}

/* A victim: SIZE bytes of text, on the device before the timed run starts. */
static int make_victim(int dir_fd, const char *name, int64_t size, const uint8_t *block,
                       int sync_each) {
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return die("create", name);
    for (int64_t remaining = size; remaining > 0;) {
        size_t chunk = remaining < VICTIM_CHUNK ? (size_t)remaining : VICTIM_CHUNK;
        if (write_all(fd, block, chunk) != 0) return die("write", name);
        remaining -= (int64_t)chunk;
    }
    if (sync_each && fsync(fd) != 0) return die("fsync", name);
    close(fd);
    return 0;
}

static uint8_t *victim_block(void) {
    static const char line[] = "libshred benchmark victim: plain text to be destroyed.\n";
    uint8_t *block = malloc(VICTIM_CHUNK);
    if (block == NULL) return NULL;
    for (size_t k = 0; k < VICTIM_CHUNK; ++k) block[k] = (uint8_t)line[k % (sizeof line - 1)];
    return block;
}

static int make_files(int count, char **args) {
    int64_t size;
    if (count < 2 || parse_size(args[0], &size) != 0) return 2;
    uint8_t *block = victim_block();
    if (block == NULL) return die("malloc", "victim block");
    int result = 0;
    for (int k = 1; k < count && result == 0; ++k)
        result = make_victim(AT_FDCWD, args[k], size, block, 1);
    free(block);
    return result;
}

static int make_tree(int count, char **args) {
    int64_t size;
    if (count != 4 || parse_size(args[3], &size) != 0) return 2;
    int dirs = atoi(args[1]);
    int files = atoi(args[2]);
    uint8_t *block = victim_block();
    if (block == NULL) return die("malloc", "victim block");
    int result = 0;
    if (mkdir(args[0], 0755) != 0) result = die("mkdir", args[0]);
    int top = result == 0 ? open(args[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    for (int d = 0; d < dirs && result == 0; ++d) {
        char name[32];
        snprintf(name, sizeof name, "d%03d", d);
        if (mkdirat(top, name, 0755) != 0) {
            result = die("mkdir", name);
            break;
        }
        int dir_fd = openat(top, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int f = 0; f < files && result == 0; ++f) {
            char file[32];
            snprintf(file, sizeof file, "f%05d", f);
            result = make_victim(dir_fd, file, size, block, 0);
        }
        close(dir_fd);
    }
    /* One syncfs for the whole tree: the timed run must not pay the
     * victims' write-back. */
    if (top >= 0 && syncfs(top) != 0) result = die("syncfs", args[0]);
    if (top >= 0) close(top);
    free(block);
    return result;
}

int main(int argc, char **argv) {
    if (argc >= 4 && strcmp(argv[1], "file") == 0) return bare_file(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "tree") == 0) return bare_tree(argv[2]);
    int64_t size;
    if (argc == 3 && strcmp(argv[1], "getrandom") == 0 && parse_size(argv[2], &size) == 0)
        return raw_getrandom(size);
    if (argc >= 2 && strcmp(argv[1], "mkfiles") == 0) return make_files(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "mktree") == 0) return make_tree(argc - 2, argv + 2);
    fprintf(stderr,
            "usage: shred_baseline file PATH zero|random|behind | tree DIR | getrandom SIZE |\n"
            "       mkfiles SIZE PATH... | mktree DIR DIRS FILES SIZE\n");
    return 2;
}
