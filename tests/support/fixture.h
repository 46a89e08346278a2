// Shared test fixtures: a private temporary directory per test, small file
// helpers, and running a check as an unprivileged user in a forked child.
#ifndef SHRED_TEST_FIXTURE_H
#define SHRED_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "interpose.h"

namespace testing_support {

// The uid and gid that privilege-dropping children switch to.
constexpr uid_t kNobody = 65534;

// The statistics before anything was recorded, and after an init.
constexpr const char *kZeroStats =
    "{\"files_shredded\":0,\"bytes_overwritten\":0,\"passes_completed\":0,\"duration_ms\":0}";

// Creates a fresh directory under $TMPDIR (or /tmp), removes it with all it
// holds (fixing permissions on the way) at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Test fixture: a temp_dir and a clean interposition state for every test.
class shred_test : public ::testing::Test {
protected:
    interpose::scope faults_;
    temp_dir dir_;

    std::string path(const std::string &name) const { return dir_ / name; }
};

void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
void write_bytes(const std::string &path, const std::vector<unsigned char> &content,
                 mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);       // lstat succeeds
off_t file_size(const std::string &path);   // -1 if missing
mode_t file_mode(const std::string &path);  // permission bits, lstat
void make_dir(const std::string &path, mode_t mode = 0755);
std::vector<std::string> list_dir(const std::string &path);  // names, sorted, no . or ..
int count_open_fds();

// Runs `body` in a forked child and returns its exit status (0..255), or
// 255 + signal number if it died of a signal. With `as_nobody`, the child
// first drops to uid and gid 65534. The body returns the child's exit code.
int run_in_child(const std::function<int()> &body, bool as_nobody = false);

}  // namespace testing_support

#endif  // SHRED_TEST_FIXTURE_H
