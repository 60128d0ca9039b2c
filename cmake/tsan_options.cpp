// Built into every program of a ThreadSanitizer build, so that a race stops the program that ran
// into it and leaves its report where the test script looks for it. TSAN_OPTIONS, which the
// black-box tests pass on to the servers, can add to these settings or override them.

extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:log_path=" TSAN_REPORT_PATH;
}
