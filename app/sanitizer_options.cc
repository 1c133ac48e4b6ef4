// Built into the program and the tests only in the sanitizer build: the
// toolkit and its libraries keep some memory for the life of the process
// (font caches, type registrations, the X connection), which LeakSanitizer
// would otherwise report at exit. Our own allocations are not covered: their
// stacks start in our code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-x11-2.0.so\n"
         "leak:libgdk-x11-2.0.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libatk-1.0.so\n";
}

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
