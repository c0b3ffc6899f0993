/*
 * Shows GTK's native file pickers and message boxes as JSON options describe them and hands the
 * answer to a callback. The three dialog functions first ask scripted_answer; if that has an
 * answer, the callback runs before they return and no window opens. Otherwise they return while
 * the dialog is still open, and the callback waits in a heap object that the response handler
 * takes over and frees. Folder pickers also share last_folder, written when a folder is chosen and
 * read when the next picker needs a starting place.
 */
#include "shell/dialogs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tagloom::shell {

namespace {

// A missing key, a value of another type and options that are no object all give the empty string,
// so callers treat them like an empty text. contains is asked first, so a missing key is never
// looked up.
std::string text_of(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return {};
}
bool flag_of(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

// The folder last chosen in a folder picker, for the next one (this process only).
std::mutex last_folder_mu;
std::string last_folder;

// Takes any answer a folder picker can give: a path, a list, of which the first entry counts, or
// null. After ["/a", "/b"] the remembered folder is "/a"; a cancelled picker leaves the earlier
// one in place.
void remember_folder(const json& picked) {
  std::string p = picked.is_string() ? picked.get<std::string>()
                  : picked.is_array() && !picked.empty() && picked[0].is_string() ? picked[0].get<std::string>()
                                                                                   : std::string();
  if (p.empty()) return;
  std::lock_guard lock(last_folder_mu);
  last_folder = std::move(p);
}

#ifdef TAGLOOM_TEST_BUILD
// Test builds answer from a file named by TAGLOOM_DIALOG_ANSWERS, one JSON value per line, in
// order; each request is appended to the file's ".log" beside it. No file: real dialogs. A file
// put in place anew (another inode) starts again at its first line.
std::optional<json> scripted_answer(const char* kind, const json& request) {
  static std::mutex mu;
  static size_t next_line = 0;
  static std::pair<dev_t, ino_t> seen{};
  const char* file = std::getenv("TAGLOOM_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  // Held to the end, so two dialogs cannot take the same line. folder_picker_start takes
  // last_folder_mu inside it, so code holding last_folder_mu must not call this function.
  std::lock_guard lock(mu);
  struct stat st {};
  if (::stat(file, &st) == 0 && std::pair{st.st_dev, st.st_ino} != seen) {
    seen = {st.st_dev, st.st_ino};
    next_line = 0;
  }
  {
    std::ofstream log(std::string(file) + ".log", std::ios::app);
    json entry{{"dialog", kind}, {"request", request}};
    // Where the real picker would open, so tests can follow the folder pickers' start.
    if (flag_of(request, "directory")) entry["startFolder"] = folder_picker_start(request);
    log << dump_json(entry) << '\n';
  }
  std::ifstream in(file);
  std::string line;
  // The file is read from the top each time, and i counts only lines that are not empty. With
  // next_line at 1 and the lines "a", an empty one and null, "a" is number 0, the empty line has
  // no number and null is taken.
  for (size_t i = 0; std::getline(in, line);) {
    if (line.empty()) continue;
    if (i++ == next_line) {
      ++next_line;
      // A line that does not parse is still used up and answers null, like a cancelled dialog.
      auto v = parse_json_strict(line);
      return v ? *v : json(nullptr);
    }
  }
  // Once the lines run out, the answer is null rather than nullopt, so no real dialog opens in the
  // middle of a test.
  return json(nullptr);
}
#else
// An empty optional sends the callers on to the real dialog.
std::optional<json> scripted_answer(const char*, const json&) { return std::nullopt; }
#endif

void add_filters(GtkFileChooser* chooser, const json& options) {
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
  for (auto& f : options["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        // Taken literally this would become "*.*", which misses names without a dot.
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // Patterns are case-sensitive; pictures come as .JPG as often as .jpg.
        std::string lower, upper;
        // "Jpg" gives "*.jpg" and "*.JPG". The cast to unsigned char is needed because tolower and
        // toupper are undefined for negative values.
        for (char c : ext) {
          lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        // An extension without letters, such as "001", is the same in both cases and needs one
        // pattern.
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// An existing folder is opened as it is. For any other path the parent is opened if it exists, and
// a save dialog also gets the last element as its file name: "/data/out.zip" opens "/data" with
// "out.zip" filled in, while an open dialog only goes to "/data".
void set_default_path(GtkFileChooser* chooser, const json& options, bool saving) {
  std::string p = text_of(options, "defaultPath");
  if (p.empty()) return;
  if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  g_autofree char* dir = g_path_get_dirname(p.c_str());
  g_autofree char* base = g_path_get_basename(p.c_str());
  if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
  if (saving) gtk_file_chooser_set_current_name(chooser, base);
}

// What the response handler needs once run_chooser has returned: the callback, whether to answer
// with a list, and whether to remember the choice as a folder.
struct Pending {
  DialogDone done;
  bool multiple = false;
  bool folders = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership first, so the object is freed however the handler ends.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // Stays null for every response but accept, which is how callers see a cancel.
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (pending->multiple) {
      result = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        // The JSON value copies the name, so GTK's string can be freed at once; the list's own
        // links are freed after the loop.
        result.push_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(files);
    } else if (g_autofree char* f = gtk_file_chooser_get_filename(chooser)) {
      result = f;
    }
  }
  // Drops the reference make_chooser returned, now that the file names have been read.
  g_object_unref(dialog);
  // Comes before the callback, so a folder picker opened from there already starts in the new
  // folder, and before result is moved away.
  if (pending->folders) remember_folder(result);
  pending->done(std::move(result));
}

void run_chooser(GtkWindow* parent, GtkFileChooserAction action, const json& options, bool multiple,
                 DialogDone done) {
  GtkFileChooserNative* dialog = make_chooser(parent, action, options, multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  bool folders = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  // g_signal_connect is a macro; the parentheses around the new expression keep it from splitting
  // the braces at their commas.
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response),
                   (new Pending{std::move(done), multiple, folders}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::string folder_picker_start(const json& options) {
  std::string p = text_of(options, "defaultPath");
  if (!p.empty()) {
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) return p;
    g_autofree char* dir = g_path_get_dirname(p.c_str());
    // The returned std::string copies dir before g_autofree releases it.
    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) return dir;
  }
  {
    std::lock_guard lock(last_folder_mu);
    // Checked again on each use, because the folder may have been removed since it was chosen.
    if (!last_folder.empty() && g_file_test(last_folder.c_str(), G_FILE_TEST_IS_DIR)) return last_folder;
  }
  return g_get_home_dir();
}

// The caller owns the returned reference. run_chooser leaves it to the response handler; a caller
// that never shows the dialog has to unref it itself.
GtkFileChooserNative* make_chooser(GtkWindow* parent, GtkFileChooserAction action, const json& options,
                                   bool multiple) {
  std::string title = text_of(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Filters match file names, so a folder picker gets none.
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) add_filters(chooser, options);
  // Without a folder, GTK opens a folder picker on "Recent", where a typed path leads nowhere and
  // no folder can be chosen.
  if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
    gtk_file_chooser_set_current_folder(chooser, folder_picker_start(options).c_str());
  else
    set_default_path(chooser, options, action == GTK_FILE_CHOOSER_ACTION_SAVE);
  return dialog;
}

void open_dialog(GtkWindow* parent, const json& options, DialogDone done) {
  bool directory = flag_of(options, "directory");
  if (auto a = scripted_answer("open", options)) {
    // A scripted choice is remembered like a real one, so the next picker's start folder follows
    // it in tests as well.
    if (directory) remember_folder(*a);
    return done(std::move(*a));
  }
  run_chooser(parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, options,
              flag_of(options, "multiple"), std::move(done));
}

void save_dialog(GtkWindow* parent, const json& options, DialogDone done) {
  if (auto a = scripted_answer("save", options)) return done(std::move(*a));
  run_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, options, false, std::move(done));
}

void message_dialog(GtkWindow* parent, const json& args, DialogDone done) {
  if (auto a = scripted_answer("message", args)) return done(std::move(*a));
  std::string kind = text_of(args, "kind");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  std::string buttons = text_of(args, "buttons");
  std::string ok = text_of(args, "okLabel"), cancel = text_of(args, "cancelLabel");
  // Any other text, or none, leaves a box with a single OK button.
  bool two = buttons == "OkCancel" || buttons == "YesNo";
  // Without labels of the page's own, GTK's preset buttons come in the system's language.
  GtkButtonsType preset = !ok.empty() || !cancel.empty() ? GTK_BUTTONS_NONE
                          : buttons == "YesNo"            ? GTK_BUTTONS_YES_NO
                          : two                           ? GTK_BUTTONS_OK_CANCEL
                                                          : GTK_BUTTONS_OK;
  // The "%s" keeps percent signs in the page's message from being read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, preset, "%s", text_of(args, "message").c_str());
  std::string title = text_of(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // One label is enough to replace the preset buttons, and the other then falls back to English:
  // OkCancel with only okLabel "Delete" shows "_Cancel" and "Delete". The underscore marks the
  // keyboard shortcut letter.
  if (preset == GTK_BUTTONS_NONE) {
    if (two) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.empty() ? "_Cancel" : cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "_OK" : ok.c_str(), GTK_RESPONSE_OK);
  }
  // The preset Yes/No pair answers with YES, but buttons added by hand answer with OK even for
  // YesNo, so the default must follow the way the buttons were made.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons == "YesNo" && preset != GTK_BUTTONS_NONE
                                                           ? GTK_RESPONSE_YES
                                                           : GTK_RESPONSE_OK);
  // Lives on the heap because the response comes after this function has returned; the handler
  // frees it.
  auto* pending = new DialogDone(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
                     // The box is gone before the callback runs, so a dialog opened from there
                     // does not stack on this modal one. Closing the window without a button gives
                     // another response and so counts as false.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*done)(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

}  // namespace tagloom::shell
