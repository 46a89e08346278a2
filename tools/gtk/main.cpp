// SPDX-License-Identifier: MIT
// shredder-gtk: "Shred…" for the desktop. Takes files and folders from its
// arguments (as a file manager's action passes them), from a drop or from
// a file chooser, asks before anything is destroyed, shows the progress
// with a way to stop, and tells what happened and what to do next. It is a
// client of libshred's extended interface and of nothing else: every
// decision about the file system is the library's.
#include <clocale>
#include <gtkmm.h>
#include <libintl.h>

#include <string>
#include <vector>

#include "i18n.h"
#include "window.h"

#ifndef SHREDDER_GTK_LOCALEDIR
#define SHREDDER_GTK_LOCALEDIR "/usr/share/locale"
#endif

int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    bindtextdomain("shredder-gtk", SHREDDER_GTK_LOCALEDIR);
    bind_textdomain_codeset("shredder-gtk", "UTF-8");
    textdomain("shredder-gtk");

    // Every start is a window of its own: a second selection from the file
    // manager is a second confirmation, never added to a running one.
    auto app = Gtk::Application::create("org.libshred.ShredderGtk",
                                        Gio::Application::Flags::HANDLES_OPEN |
                                            Gio::Application::Flags::NON_UNIQUE);
    std::vector<std::string> paths;
    app->signal_open().connect(
        [&](const Gio::Application::type_vec_files &files, const Glib::ustring &) {
            for (const auto &file : files)
                if (!file->get_path().empty()) paths.push_back(file->get_path());
            auto *shown = new shredder_gtk::window(paths);
            app->add_window(*shown);
            shown->signal_hide().connect([shown] { delete shown; });
            shown->present();
        });
    app->signal_activate().connect([&] {
        auto *shown = new shredder_gtk::window({});
        app->add_window(*shown);
        shown->signal_hide().connect([shown] { delete shown; });
        shown->present();
    });
    return app->run(argc, argv);
}
