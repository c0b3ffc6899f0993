#pragma once
// The program's own icon on its windows: its SVG (the one the package installs) drawn at the sizes
// window managers and task bars pick from.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace tagloom::shell {

inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// One square picture per size of kIconSizes, as a list of GdkPixbuf the caller frees with
// g_list_free_full(list, g_object_unref); nullptr with the reason in `error` when the SVG cannot be
// drawn (no SVG loader for GdkPixbuf).
GList* program_icons(std::string& error);

// Makes them the icon of every window the program opens; says on stderr why when it cannot.
void use_program_icon();

}  // namespace tagloom::shell
