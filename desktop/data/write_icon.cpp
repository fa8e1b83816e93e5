// Writes the app icon, as drawn at start-up, to a PNG file for the install
// tree's icon theme folder: write_icon <out.png>.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "lib/assets.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_icon <out.png>\n");
    return 2;
  }
  const auto& icon = kavio::desktop::app_icon();
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                           icon.width * 4, nullptr, nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, argv[1], "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::fprintf(stderr, "write_icon: %s\n", err ? err->message : "could not write the icon");
    if (err) g_error_free(err);
    return 1;
  }
  return 0;
}
