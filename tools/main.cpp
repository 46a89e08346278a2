// SPDX-License-Identifier: MIT
// main.cpp - shredder: overwrite files in place, pass after pass, then
// remove them. A plain client of the library's extended interface.
#include <clocale>

#include "shredder.h"

int main(int argc, char **argv) {
    // Before anything opens a descriptor: one of them must not become a
    // closed standard stream.
    shredder::keep_standard_descriptors_open();
    // The locale decides which bytes of a name are printable characters;
    // numbers keep the C form, so that "1.5 MiB" reads the same everywhere.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    shredder::install_signal_handlers(false);
    static shredder::settings s;
    int status = shredder::parse_command_line(argc, argv, &s);
    // --help into a closed pipe ends as a pipeline expects it to.
    if (shredder::g_signal != 0) shredder::die_by_signal(shredder::g_signal);
    if (status >= 0) return status;
    if (!s.free_space.empty()) return shredder::wipe_free_space(s);
    if (s.verify) return shredder::verify_operands(s);
    if (s.demo) return shredder::run_demo(s);
    return shredder::run_operands(s, nullptr);
}
