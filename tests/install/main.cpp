// SPDX-License-Identifier: MIT
// A tiny C++ client of the installed library: the header must serve C++ as
// it is, with the functions reached under their C names.
#include <shred.h>

#include <cstdio>
#include <string>

int main() {
    if (shred_init() != 0) return 1;
    if (std::string(shred_method_name(SHRED_METHOD_DOD_3PASS)) != "DOD 5220.22-M (3-pass)") return 2;
    char name[9];
    if (shred_random_alphanumeric(name, 8) != 0 || std::string(name).size() != 8) return 3;
    shred_pattern pattern = shred_get_pattern(SHRED_METHOD_DOD_3PASS, 1);
    if (pattern.kind != SHRED_PATTERN_BYTE || pattern.byte != 0xFF) return 4;
    if (shred_file(nullptr, SHRED_METHOD_QUICK) != -1) return 5;
    std::printf("client (C++): %s\n", shred_last_error());
    shred_cleanup();
    return 0;
}
