// SPDX-License-Identifier: MIT
#include "window.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "i18n.h"
#include "words.h"

namespace shredder_gtk {

namespace {

// The methods offered, in the library's order; Quick first and chosen.
constexpr shred_method kMethods[] = {SHRED_METHOD_QUICK, SHRED_METHOD_DOD_3PASS,
                                     SHRED_METHOD_DOD_7PASS, SHRED_METHOD_GUTMANN};
// How often the window reads the work's snapshot.
constexpr unsigned kTickMs = 100;
// Names listed in the confirmation before "and N more".
constexpr size_t kNamesShown = 8;

// The pattern must hold exactly one %lld, in a translation too, since the compiler cannot check it
// against the argument. Text beyond 255 bytes is cut.
std::string printf_text(const char *pattern, long long value) {
    char text[256];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

// The pattern may hold one or two %s. Callers with a single value pass "" as the second, which
// printf ignores as an excess argument. Text beyond 2047 bytes is cut.
std::string printf_text(const char *pattern, const std::string &a, const std::string &b) {
    char text[2048];
    snprintf(text, sizeof text, pattern, a.c_str(), b.c_str());
    return text;
}

// The directory whose file system a wipe of free space reaches for the
// first path: the folder that held it, which the shred left in place.
std::string containing_directory(const std::string &path) {
    // Trailing slashes go first: "/home/u/docs/" becomes "/home/u/docs" and so yields "/home/u".
    // Without this the answer would be the shredded folder itself. A lone "/" is kept.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/docs" the cut would leave an empty string, so the root is named outright.
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

}  // namespace

// All pages are built before one is shown. Paths given at the start are added last, because
// add_paths() moves on to the counting page and showing the choose page after it would undo that.
window::window(const std::vector<std::string> &paths) {
    set_title(_("Shred"));
    set_default_size(560, 420);
    build_choose_page();
    build_counting_page();
    build_confirm_page();
    build_progress_page();
    build_result_page();
    stack_.set_transition_type(Gtk::StackTransitionType::NONE);
    set_child(stack_);
    // The false connects on_close() ahead of GTK's default handler, which is what lets its return
    // value keep the window open.
    signal_close_request().connect(sigc::mem_fun(*this, &window::on_close), false);
    // The timer runs through all phases; tick() itself returns early where no work is under way.
    Glib::signal_timeout().connect(sigc::mem_fun(*this, &window::tick), kTickMs);
    stack_.set_visible_child(choose_page_);
    if (!paths.empty()) add_paths(paths);
}

void window::add_line(Gtk::Box &box, const std::string &text, const char *css_class) {
    // Plain text, never markup: a file name is shown as it is.
    auto *label = Gtk::make_managed<Gtk::Label>(text);
    label->set_use_markup(false);
    label->set_wrap(true);
    // WORD_CHAR may break inside a word, so a long path without spaces still wraps instead of
    // widening the window.
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_xalign(0);
    // Selectable, so that a name or a reason can be copied; nothing is
    // selected until the person selects it.
    label->set_selectable(true);
    // A selectable label would otherwise take the keyboard focus, and Tab would stop at every line
    // on the way to the buttons.
    label->set_focusable(false);
    if (css_class != nullptr) label->add_css_class(css_class);
    box.append(*label);
}

// The first child is fetched anew each round, since removing a child invalidates any position held
// in the list. An empty box ends the loop at once.
void window::clear_box(Gtk::Box &box) {
    while (Gtk::Widget *child = box.get_first_child()) box.remove(*child);
}

void window::build_choose_page() {
    choose_page_.set_margin(24);
    choose_hint_.set_text(_("Drop files or folders here, or choose them, to shred them."));
    choose_hint_.set_wrap(true);
    choose_hint_.set_vexpand(true);
    choose_page_.append(choose_hint_);
    auto *buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    buttons->set_halign(Gtk::Align::CENTER);
    buttons->append(add_files_);
    buttons->append(add_folder_);
    choose_page_.append(*buttons);
    add_files_.signal_clicked().connect([this] { choose_files(false); });
    add_folder_.signal_clicked().connect([this] { choose_files(true); });
    // A drop of files from a file manager.
    auto drop = Gtk::DropTarget::create(GDK_TYPE_FILE_LIST, Gdk::DragAction::COPY);
    drop->signal_drop().connect(
        [this](const Glib::ValueBase &value, double, double) {
            // Returning false refuses the drop. The type is checked before the value is read as a
            // file list.
            if (!G_VALUE_HOLDS(value.gobj(), GDK_TYPE_FILE_LIST)) return false;
            // The list still belongs to the value, so it is read here and not freed.
            auto *list = static_cast<GSList *>(g_value_get_boxed(value.gobj()));
            std::vector<std::string> dropped;
            for (GSList *at = list; at != nullptr; at = at->next) {
                char *local = g_file_get_path(G_FILE(at->data));
                // A file without a local path, such as one on a remote location, gives null and is
                // left out; g_free accepts null.
                if (local != nullptr) dropped.push_back(local);
                g_free(local);
            }
            add_paths(dropped);
            return true;
        },
        false);
    choose_page_.add_controller(drop);
    stack_.add(choose_page_, "choose");
}

void window::choose_files(bool folders) {
    // The chooser is held in a member because a native chooser is not kept alive by GTK: a local
    // reference would end with this function, before the person answers.
    chooser_ = Gtk::FileChooserNative::create(
        folders ? _("Choose folders to shred") : _("Choose files to shred"), *this,
        folders ? Gtk::FileChooser::Action::SELECT_FOLDER : Gtk::FileChooser::Action::OPEN,
        _("_Choose"), _("_Cancel"));
    chooser_->set_select_multiple(true);
    chooser_->signal_response().connect([this](int response) {
        std::vector<std::string> chosen;
        // Any other response leaves the list empty, which add_paths() ignores, so the choose page
        // simply stays.
        if (response == Gtk::ResponseType::ACCEPT) {
            auto files = chooser_->get_files();
            for (guint k = 0; k < files->get_n_items(); ++k) {
                // The list model hands out plain objects, hence the cast; entries without a local
                // path are passed over, as with a drop.
                auto file = std::dynamic_pointer_cast<Gio::File>(files->get_object(k));
                if (file && !file->get_path().empty()) chosen.push_back(file->get_path());
            }
        }
        add_paths(chosen);
    });
    chooser_->show();
}

void window::build_counting_page() {
    counting_page_.set_margin(24);
    counting_page_.set_valign(Gtk::Align::CENTER);
    counting_label_.set_text(_("Finding what would be destroyed…"));
    counting_page_.append(counting_spinner_);
    counting_page_.append(counting_label_);
    counting_cancel_.set_halign(Gtk::Align::CENTER);
    counting_page_.append(counting_cancel_);
    // This only asks the work to stop. tick() notices the end and decides what follows.
    counting_cancel_.signal_clicked().connect([this] { work_.cancel(); });
    stack_.add(counting_page_, "counting");
}

void window::build_confirm_page() {
    confirm_page_.set_margin(24);
    confirm_heading_.add_css_class("title-2");
    confirm_heading_.set_wrap(true);
    confirm_heading_.set_xalign(0);
    confirm_page_.append(confirm_heading_);
    auto *scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_child(confirm_names_);
    // The list takes the spare height and scrolls, so a long one does not push the warning and the
    // buttons out of view.
    scroll->set_vexpand(true);
    confirm_page_.append(*scroll);
    confirm_warning_.set_text(
        _("Their data is overwritten and they are removed. This cannot be undone."));
    confirm_warning_.set_wrap(true);
    confirm_warning_.set_xalign(0);
    confirm_page_.append(confirm_warning_);
    // One choice per method, each with its own mnemonic, so that the
    // keyboard reaches every one directly; Quick first and chosen.
    auto *method_row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    method_label_.set_text(_("Method:"));
    method_row->append(method_label_);
    // These labels, kMethods and method_buttons_ are matched by index, so a method added to one
    // must be added to all, at the same place.
    const char *mnemonics[] = {_("_Quick (1 pass)"), _("DoD _3 passes"), _("DoD _7 passes"),
                               _("_Gutmann (35 passes)")};
    for (size_t k = 0; k < std::size(kMethods); ++k) {
        method_buttons_[k].set_label(mnemonics[k]);
        method_buttons_[k].set_use_underline(true);
        method_buttons_[k].set_tooltip_text(shred_method_name(kMethods[k]));
        // Joining the first button's group makes the choices exclude each other; ungrouped,
        // several could be active and chosen_method() would take the first.
        if (k > 0) method_buttons_[k].set_group(method_buttons_[0]);
        method_row->append(method_buttons_[k]);
    }
    method_buttons_[0].set_active(true);
    confirm_page_.append(*method_row);
    auto *buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    buttons->set_halign(Gtk::Align::END);
    confirm_shred_.add_css_class("destructive-action");
    buttons->append(confirm_cancel_);
    buttons->append(confirm_shred_);
    confirm_page_.append(*buttons);
    // close() passes through on_close(), which lets it go in this phase because no work is
    // running.
    confirm_cancel_.signal_clicked().connect([this] { close(); });
    confirm_shred_.signal_clicked().connect([this] { start_shredding(); });
    stack_.add(confirm_page_, "confirm");
}

void window::build_progress_page() {
    progress_page_.set_margin(24);
    progress_heading_.add_css_class("title-2");
    progress_heading_.set_xalign(0);
    progress_page_.append(progress_heading_);
    progress_bar_.set_show_text(true);
    progress_page_.append(progress_bar_);
    for (Gtk::Label *label :
         {&progress_bytes_, &progress_files_, &progress_rate_, &progress_left_, &progress_current_}) {
        label->set_xalign(0);
        label->set_use_markup(false);
        // Cutting in the middle keeps both the start of a path and the file's name readable, and a
        // long name cannot widen the window.
        label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        progress_page_.append(*label);
    }
    progress_cancel_.set_halign(Gtk::Align::END);
    progress_cancel_.set_valign(Gtk::Align::END);
    progress_cancel_.set_vexpand(true);
    progress_page_.append(progress_cancel_);
    // Unlike closing the window, this stops the work without a question, and the window stays to
    // show the result.
    progress_cancel_.signal_clicked().connect([this] { work_.cancel(); });
    stack_.add(progress_page_, "progress");
}

void window::build_result_page() {
    result_page_.set_margin(24);
    result_heading_.add_css_class("title-2");
    result_heading_.set_xalign(0);
    result_heading_.set_wrap(true);
    result_page_.append(result_heading_);
    result_scroll_.set_child(result_lines_);
    result_scroll_.set_vexpand(true);
    result_page_.append(result_scroll_);
    auto *buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    buttons->set_halign(Gtk::Align::END);
    buttons->append(result_wipe_);
    buttons->append(result_close_);
    result_page_.append(*buttons);
    // start_wipe() relies on wipe_dir_, which show_result() sets before this page is first shown.
    result_wipe_.signal_clicked().connect([this] { start_wipe(); });
    result_close_.signal_clicked().connect([this] { close(); });
    stack_.add(result_page_, "result");
}

void window::add_paths(const std::vector<std::string> &paths) {
    // Paths are taken only while choosing. A later drop therefore cannot change the list between
    // the count, the confirmation and the shredding, which all use paths_.
    if (phase_ != phase::choosing || paths.empty()) return;
    paths_.insert(paths_.end(), paths.begin(), paths.end());
    start_counting();
}

// A dry run of the very call that would shred: what it finds is what the
// confirmation lists.
void window::start_counting() {
    phase_ = phase::counting;
    set_title(_("Shred: finding files"));
    stack_.set_visible_child(counting_page_);
    counting_spinner_.start();
    counting_cancel_.grab_focus();
    // The person has not chosen a method yet, so the count runs with Quick.
    work_.start(work_kind::count, paths_, SHRED_METHOD_QUICK);
}

void window::show_confirmation(const snapshot &counted) {
    // The count is kept because tick() later takes the total bytes and the number of files from it
    // while shredding.
    counted_ = counted;
    phase_ = phase::confirming;
    counting_spinner_.stop();
    const shred_outcome &o = counted.outcome;
    confirm_heading_.set_text(printf_text(_("Shred %s?"), files_and_bytes(o.files_shredded,
                                                                        counted.bytes_seen),
                                          ""));
    clear_box(confirm_names_);
    for (const std::string &name : counted.first_names) add_line(confirm_names_, name);
    // With 20 files and 8 names shown, the line speaks of 12 more. The subtraction holds only
    // while kNamesShown agrees with the number of names in first_names.
    if (o.files_shredded > static_cast<int64_t>(kNamesShown))
        add_line(confirm_names_,
                 printf_text(N_("and %lld more file", "and %lld more files",
                                o.files_shredded - static_cast<int64_t>(kNamesShown)),
                             o.files_shredded - static_cast<long long>(kNamesShown)));
    // Where nothing would be shredded, the paths as given are listed, so the person still sees
    // what was asked for.
    if (o.files_shredded == 0)
        for (const std::string &path : paths_) add_line(confirm_names_, path);
    // What the dry run already knows will stay.
    for (const entry_note &left : counted.left)
        add_line(confirm_names_,
                 printf_text(_("Will stay: %s: %s"), left.path, reason_text(left.reason)),
                 "warning");
    for (const entry_note &failed : counted.failed)
        add_line(confirm_names_, printf_text(_("Will fail: %s: %s"), failed.path, failed.message),
                 "error");
    // A failure that belongs to no single entry has no note above, so the outcome's own message is
    // shown.
    if (counted.result != 0 && counted.failed.empty() && counted.left.empty())
        add_line(confirm_names_, o.message, "error");
    set_title(_("Shred: confirm"));
    stack_.set_visible_child(confirm_page_);
    // The destructive button is never the default: Enter cancels.
    set_default_widget(confirm_cancel_);
    confirm_cancel_.grab_focus();
}

shred_method window::chosen_method() const {
    // The order of the buttons is that of kMethods, so the index of the active button is the index
    // of its method.
    for (size_t k = 0; k < std::size(kMethods); ++k)
        if (method_buttons_[k].get_active()) return kMethods[k];
    return kMethods[0];
}

void window::start_shredding() {
    // tick() asks chosen_method() again for its total. The two agree because the buttons are on a
    // page that is hidden from here on.
    const shred_method method = chosen_method();
    phase_ = phase::shredding;
    set_title(_("Shred: shredding"));
    progress_heading_.set_text(_("Shredding…"));
    stack_.set_visible_child(progress_page_);
    progress_cancel_.grab_focus();
    work_.start(work_kind::shred, paths_, method);
}

void window::start_wipe() {
    phase_ = phase::wiping;
    set_title(_("Shred: wiping free space"));
    progress_heading_.set_text(printf_text(_("Wiping the free space of %s…"), wipe_dir_, ""));
    // tick() updates this label only while shredding, so the count left from the shred must be
    // cleared here.
    progress_files_.set_text("");
    stack_.set_visible_child(progress_page_);
    progress_cancel_.grab_focus();
    work_.start(work_kind::wipe_free_space, {wipe_dir_}, SHRED_METHOD_QUICK);
}

void window::show_result(const snapshot &done) {
    phase_ = phase::finished;
    set_title(_("Shred: done"));
    result_heading_.set_text(headline(done));
    clear_box(result_lines_);
    for (const std::string &line : result_lines(done)) add_line(result_lines_, line);
    // placement_lines() reports through this flag whether a wipe is worth offering, so it has to
    // run before the button's visibility is set.
    bool wants_wipe = false;
    for (const std::string &line : placement_lines(done.outcome, &wants_wipe))
        add_line(result_lines_, line);
    // paths_ is not empty here, since work starts only after add_paths() has taken at least one
    // path. The offer covers the first path's folder alone: for "/home/u/a.txt" it is "/home/u".
    wipe_dir_ = containing_directory(paths_.front());
    // Zeroed so that the flags have a defined value for the test further down, even where the
    // query fails.
    shred_storage storage{};
    storage.size = sizeof storage;
    if (shred_storage_info(wipe_dir_.c_str(), &storage) == 0)
        for (const std::string &line : storage_lines(storage))
            add_line(result_lines_, line, "dim-label");
    result_wipe_.set_label(printf_text(_("_Wipe free space on %s"), wipe_dir_, ""));
    result_wipe_.set_use_underline(true);
    // The wipe is offered when the placements call for it or when the file system is
    // copy-on-write, whichever holds.
    result_wipe_.set_visible(wants_wipe || (storage.flags & SHRED_STORAGE_COPY_ON_WRITE) != 0);
    stack_.set_visible_child(result_page_);
    set_default_widget(result_close_);
    result_close_.grab_focus();
    // The result as text on the standard output too, for whoever started
    // the window from a terminal.
    printf("%s\n", headline(done).c_str());
    for (const std::string &line : result_lines(done)) printf("%s\n", line.c_str());
    // Output to a pipe or a file is buffered in blocks, and the window may stay open for long;
    // without the flush the text would wait until the program ends.
    fflush(stdout);
}

void window::show_wipe_result(const snapshot &done) {
    phase_ = phase::finished;
    set_title(_("Shred: done"));
    clear_box(result_lines_);
    if (done.result == 0) {
        result_heading_.set_text(_("The free space is wiped"));
        add_line(result_lines_,
                 printf_text(_("%s written over the free space of %s."),
                             bytes_text(done.outcome.bytes_written), wipe_dir_));
    } else {
        // A wipe the person stopped also ends with a nonzero result, so ECANCELED is told apart
        // from a real failure in the heading.
        result_heading_.set_text(done.outcome.error == ECANCELED
                                     ? _("Wiping the free space was stopped")
                                     : _("The free space could not be wiped"));
        add_line(result_lines_, done.outcome.message, "error");
    }
    // The button is still visible from the shred's result and would offer the same wipe again.
    result_wipe_.set_visible(false);
    stack_.set_visible_child(result_page_);
    result_close_.grab_focus();
    printf("%s\n", result_heading_.get_text().c_str());
    fflush(stdout);
}

// Drives the window from one phase to the next by polling the work. Every path returns true,
// because false would end the timer and a later phase would never be noticed.
bool window::tick() {
    if (phase_ != phase::counting && phase_ != phase::shredding && phase_ != phase::wiping)
        return true;
    // Read once per tick, so that all the figures below come from the same snapshot.
    const snapshot s = work_.read();
    if (s.finished) {
        // The finished work is joined before anything else, because the pages shown next can start
        // work_ again.
        work_.join();
        if (close_after_stop_) {
            // The phase must change before close(): in a running phase on_close() would refuse and
            // ask the person again.
            phase_ = phase::finished;
            close();
            return true;
        }
        if (phase_ == phase::counting) {
            // A stopped count leaves nothing to confirm. As phase_ is still counting, on_close()
            // takes this close() first and sets close_after_stop_, which the branch above looks
            // for.
            if (s.outcome.error == ECANCELED) {
                close();
                return true;
            }
            show_confirmation(s);
        } else if (phase_ == phase::shredding) {
            show_result(s);
        } else {
            show_wipe_result(s);
        }
        return true;
    }
    if (phase_ == phase::counting) {
        counting_label_.set_text(printf_text(_("Finding what would be destroyed… %s"),
                                             files_and_bytes(s.files_seen, s.bytes_seen), ""));
        return true;
    }
    // The whole job: every file's passes, from the count made before.
    const int64_t total = phase_ == phase::wiping
                              ? s.bytes_total
                              : counted_.bytes_seen * shred_method_passes(chosen_method());
    // The total comes from an earlier count, and files may have grown since, so the share is
    // capped at 1. A total of 0 gives 0 instead of a division by zero.
    const double fraction =
        total > 0 ? std::min(1.0, static_cast<double>(s.bytes_done) / static_cast<double>(total))
                  : 0.0;
    progress_bar_.set_fraction(fraction);
    // The cast cuts the fraction off, so 0.999 shows as 99 and 100 appears only once the whole
    // total is reached.
    progress_bar_.set_text(printf_text("%lld %%", static_cast<long long>(fraction * 100)));
    progress_bytes_.set_text(
        printf_text(_("%s of %s"), bytes_text(s.bytes_done), bytes_text(total)));
    if (phase_ == phase::shredding)
        progress_files_.set_text(printf_text(
            _("%s of %s files"), std::to_string(s.files_done),
            std::to_string(counted_.outcome.files_shredded)));
    const int64_t elapsed_ms = shred_get_time_ms() - s.started_ms;
    // An average since the work began, not the speed of the moment: 50,000,000 bytes in 2,000 ms
    // give 25,000,000 per second.
    const double rate = elapsed_ms > 0 ? static_cast<double>(s.bytes_done) * 1000.0 /
                                             static_cast<double>(elapsed_ms)
                                       : 0.0;
    progress_rate_.set_text(printf_text(_("%s per second"),
                                        bytes_text(static_cast<int64_t>(rate)), ""));
    // The remaining bytes divided by the rate: 50,000,000 left at 25,000,000 per second make 2
    // seconds. It is 0 once the total is reached, and -1 stands for no estimate, as before the
    // first bytes are written.
    const int64_t left_s =
        rate > 0 && total > s.bytes_done
            ? static_cast<int64_t>(static_cast<double>(total - s.bytes_done) / rate)
            : (total > 0 && s.bytes_done >= total ? 0 : -1);
    progress_left_.set_text(printf_text(_("%s left"), duration_text(left_s), ""));
    progress_current_.set_text(s.current);
    return true;
}

// A window closed while work runs asks first, then stops the work and
// closes once it has stopped.
bool window::on_close() {
    // Returning false lets GTK close the window; returning true keeps it open.
    if (phase_ != phase::shredding && phase_ != phase::wiping && phase_ != phase::counting)
        return false;
    // Counting destroys nothing, so it is stopped without a question, and tick() closes the window
    // once the work has ended.
    if (phase_ == phase::counting) {
        close_after_stop_ = true;
        work_.cancel();
        return true;
    }
    // The dialog does not block: this function returns while it is open, and tick() goes on
    // reading the work behind it. It is therefore allocated here and deleted in its response
    // handler.
    auto *ask = new Gtk::MessageDialog(*this, _("Stop shredding?"), false,
                                       Gtk::MessageType::QUESTION, Gtk::ButtonsType::NONE, true);
    ask->set_secondary_text(
        _("What is already shredded is gone; what is not yet stays as it is."));
    ask->add_button(_("_Go On"), Gtk::ResponseType::CANCEL);
    ask->add_button(_("_Stop"), Gtk::ResponseType::OK)->add_css_class("destructive-action");
    // Enter chooses to go on, so the work is not stopped by a stray key.
    ask->set_default_response(Gtk::ResponseType::CANCEL);
    ask->signal_response().connect([this, ask](int response) {
        if (response == Gtk::ResponseType::OK) {
            // Set before the work is told to stop, so that the tick which finds it finished closes
            // the window instead of showing a result.
            close_after_stop_ = true;
            work_.cancel();
        }
        delete ask;
    });
    ask->show();
    return true;
}

}  // namespace shredder_gtk
