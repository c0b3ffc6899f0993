/*
 * Draws the embedded SVG once for each entry of kIconSizes and hands the pictures to GTK as the
 * default icons of its windows. use_program_icon asks program_icons for the list, and that calls
 * draw_icon size by size. The first size that fails ends the run, and its reason travels back
 * through the error string to stderr.
 */
#include "shell/icon.hpp"

#include <gtk/gtk.h>

#include <iostream>
#include <string_view>

namespace tagloom::shell {

namespace embedded {
std::string_view program_icon_svg();
}

namespace {

GdkPixbuf* draw_icon(std::string_view svg, int size, std::string& error) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &err);
  if (!loader) {
    error = err ? err->message : "no SVG loader";
    if (err) g_error_free(err);
    return nullptr;
  }
  gdk_pixbuf_loader_set_size(loader, size, size);
  bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &err);
  // A loader is closed even after a failed write, or it complains when it goes.
  bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
  GdkPixbuf* picture = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the picture, so a reference is taken here before the loader is released below.
  if (picture) g_object_ref(picture);
  else error = err ? err->message : "the SVG gave no picture";
  if (err) g_error_free(err);
  g_object_unref(loader);
  return picture;
}

}  // namespace

GList* program_icons(std::string& error) {
  GList* list = nullptr;
  for (int size : kIconSizes) {
    GdkPixbuf* p = draw_icon(embedded::program_icon_svg(), size, error);
    if (!p) {
      // Frees the sizes already drawn, so a caller gets the whole list or nothing.
      g_list_free_full(list, g_object_unref);
      return nullptr;
    }
    list = g_list_append(list, p);
  }
  return list;
}

void use_program_icon() {
  std::string error;
  GList* icons = program_icons(error);
  if (!icons) {
    std::cerr << "tagloom: the window icon could not be drawn: " << error << '\n';
    return;
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace tagloom::shell
