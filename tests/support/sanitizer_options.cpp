// Built into every test program of a sanitizer build (TORVANE_SANITIZE): the
// options each sanitizer starts with, so that a test run by hand behaves as
// one run by ctest, and the suppressions, which are only for code of others
// that we cannot change. The environment (ASAN_OPTIONS, TSAN_OPTIONS, ...)
// still overrides these.

extern "C" {

// The first report fails the test; UBSan prints where the fault was reached.
const char* __asan_default_options() { return "detect_stack_use_after_return=1:strict_string_checks=1"; }
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

const char* __tsan_default_suppressions() { return ""; }
const char* __lsan_default_suppressions() { return ""; }

}  // extern "C"
