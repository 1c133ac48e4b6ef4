// Build tool: turns the window icon, kept as XPM so that the program can
// compile it in, into the PNG that desktops look up in the icon theme.
// Usage: xpm_to_png INPUT.xpm OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

namespace {

// Prints the loader's or the writer's reason and frees it.
int Fail(const char* what, const char* path, GError* error) {
  std::fprintf(stderr, "xpm_to_png: cannot %s %s: %s\n", what, path,
               error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xpm_to_png INPUT.xpm OUTPUT.png\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!icon) return Fail("read", argv[1], error);
  const gboolean saved = gdk_pixbuf_save(icon, argv[2], "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) return Fail("write", argv[2], error);
  return 0;
}
