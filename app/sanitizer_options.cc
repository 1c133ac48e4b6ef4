// Built into the program and the tests only in the sanitizer build.
//
// Leak checking takes full allocation stacks (the toolkit's libraries have
// no frame pointers, so the fast unwinder would stop inside them), which lets
// the suppressions below name the few places inside the toolkit that keep
// memory for good, rather than whole libraries: a leak of ours, even one
// allocated through GLib, is still reported. The reserved names are the
// hooks the sanitizer runtimes look for.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:detect_leaks=1"; }

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() {
  return
      // fontconfig's caches, kept for the life of the process.
      "leak:libfontconfig.so\n"
      // The folder chooser's icon cache and the path it builds when hidden.
      "leak:gtk_icon_info_load_icon\n"
      "leak:g_build_filename\n"
      // The accessibility bridge's answers to a screen reader's questions.
      "leak:gtk_widget_get_tooltip_text\n"
      "leak:gtk_tree_selection_selected_foreach\n"
      // GTK 3 starts the accessibility bridge itself and keeps its state.
      "leak:atk_bridge_adaptor_init\n"
      // What shared libraries allocate in their constructors: GLib's first
      // block of quarks, which it replaces and keeps unfreed on purpose once
      // a program makes more than 2048 (GTK 3 with its bridge does). Our code
      // is linked into the program and never runs from here.
      "leak:_dl_init\n";
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
