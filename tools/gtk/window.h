// SPDX-License-Identifier: MIT
// The one window: what to shred, the confirmation, the progress and the
// result, as pages of a stack. The work runs on its own thread (work.h);
// the window reads its snapshot on a timer and never waits for it.
#ifndef SHREDDER_GTK_WINDOW_H
#define SHREDDER_GTK_WINDOW_H

#include <gtkmm.h>

#include <string>
#include <vector>

#include "i18n.h"
#include "work.h"

namespace shredder_gtk {

class window : public Gtk::ApplicationWindow {
public:
    explicit window(const std::vector<std::string> &paths);

    // Adds what was chosen (arguments, a drop, the file chooser) and, with
    // anything chosen, counts it for the confirmation.
    void add_paths(const std::vector<std::string> &paths);

private:
    void build_choose_page();
    void build_counting_page();
    void build_confirm_page();
    void build_progress_page();
    void build_result_page();

    void start_counting();
    void show_confirmation(const snapshot &counted);
    shred_method chosen_method() const;
    void start_shredding();
    void start_wipe();
    void show_result(const snapshot &done);
    void show_wipe_result(const snapshot &done);
    bool tick();
    bool on_close();
    void choose_files(bool folders);
    void clear_box(Gtk::Box &box);
    void add_line(Gtk::Box &box, const std::string &text, const char *css_class = nullptr);

    enum class phase { choosing, counting, confirming, shredding, wiping, finished };
    phase phase_ = phase::choosing;
    std::vector<std::string> paths_;
    work work_;
    snapshot counted_;
    std::string wipe_dir_;
    bool close_after_stop_ = false;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;

    Gtk::Stack stack_;
    // Choosing.
    Gtk::Box choose_page_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label choose_hint_;
    Gtk::Button add_files_{_("Add _Files…"), true}, add_folder_{_("Add F_older…"), true};
    // Counting.
    Gtk::Box counting_page_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Spinner counting_spinner_;
    Gtk::Label counting_label_;
    Gtk::Button counting_cancel_{_("_Cancel"), true};
    // Confirming.
    Gtk::Box confirm_page_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label confirm_heading_, confirm_warning_;
    Gtk::Box confirm_names_{Gtk::Orientation::VERTICAL, 2};
    Gtk::Label method_label_;
    Gtk::CheckButton method_buttons_[4];  // one per method offered
    Gtk::Button confirm_cancel_{_("_Cancel"), true}, confirm_shred_{_("_Shred"), true};
    // Shredding or wiping.
    Gtk::Box progress_page_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label progress_heading_;
    Gtk::ProgressBar progress_bar_;
    Gtk::Label progress_bytes_, progress_files_, progress_rate_, progress_left_, progress_current_;
    Gtk::Button progress_cancel_{_("_Cancel"), true};
    // Finished.
    Gtk::Box result_page_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label result_heading_;
    Gtk::ScrolledWindow result_scroll_;
    Gtk::Box result_lines_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Button result_wipe_{"", true}, result_close_{_("C_lose"), true};
};

}  // namespace shredder_gtk

#endif  // SHREDDER_GTK_WINDOW_H
