// Linked into every program of a sanitized build, so that a test run by hand behaves as
// under ctest: the first report ends the program, with its stack. Options set in the
// environment (ASAN_OPTIONS, ...) come on top of these.

extern "C" {

// An allocation too large to serve fails as it would without the sanitizer (the engine
// tests check that) instead of aborting the program.
const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=1:strict_string_checks=1:"
           "detect_stack_use_after_return=1:allocator_may_return_null=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:"
           "suppressions=" QB_TSAN_SUPPRESSIONS;
}

}
