// ThreadSanitizer builds only: cpp-httplib is Debian's uninstrumented shared library.
// Its function-local statics (regexes, fixed strings) are set up behind an inline
// guard check that the sanitizer cannot see, so reads of them from other server
// threads are reported as races. Reports from inside the library are dropped; our
// code that the library calls stays checked. Weak, since a program may get this file
// more than once through its libraries.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
