#pragma once
// The dialog plugin: native open/save pickers and message boxes. Answers arrive on the main thread.
#include <gtk/gtk.h>

#include <functional>

#include "support/json_strict.hpp"

namespace tagloom::shell {

using DialogDone = std::function<void(json result)>;

// options {title, directory, multiple, defaultPath, filters: [{name, extensions}]}:
// a path, a list of paths (multiple), or null when cancelled.
void open_dialog(GtkWindow* parent, const json& options, DialogDone done);
// options {title, defaultPath, filters}: a path or null.
void save_dialog(GtkWindow* parent, const json& options, DialogDone done);
// Where a folder picker opens: the options' defaultPath (or its folder) when it exists, else the
// folder last chosen in a folder picker while it exists, else the home folder.
std::string folder_picker_start(const json& options);
// The picker open_dialog and save_dialog show, set up from their options but not shown.
GtkFileChooserNative* make_chooser(GtkWindow* parent, GtkFileChooserAction action, const json& options,
                                   bool multiple);

// {message, title, kind: info|warning|error, buttons: Ok|OkCancel|YesNo, okLabel, cancelLabel}:
// true for OK / Yes, false otherwise.
void message_dialog(GtkWindow* parent, const json& args, DialogDone done);

}  // namespace tagloom::shell
