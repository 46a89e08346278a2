#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

int make_removable(const char *path, const struct stat *status, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (status->st_mode & 07777) | S_IRWXU);
    return 0;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP) return rmdir(path) == 0 ? 0 : 0;
    unlink(path);
    return 0;
}

}  // namespace

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/shred-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) abort();
    path_ = buffer.data();
}

temp_dir::~temp_dir() {
    nftw(path_.c_str(), make_removable, 32, FTW_PHYS);
    nftw(path_.c_str(), remove_entry, 32, FTW_PHYS | FTW_DEPTH);
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    write_bytes(path, std::vector<unsigned char>(content.begin(), content.end()), mode);
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

off_t file_size(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

mode_t file_mode(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

void make_dir(const std::string &path, mode_t mode) {
    mkdir(path.c_str(), 0755);
    chmod(path.c_str(), mode);
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *stream = opendir(path.c_str());
    if (stream == nullptr) return names;
    while (struct dirent *entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

int count_open_fds() { return static_cast<int>(list_dir("/proc/self/fd").size()) - 1; }

int run_in_child(const std::function<int()> &body, bool as_nobody) {
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (as_nobody) {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(254);
        }
        _exit(body());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 255 + WTERMSIG(status);
}

}  // namespace testing_support
