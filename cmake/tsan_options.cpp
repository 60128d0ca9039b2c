// Built into every program of a ThreadSanitizer build. The black-box tests start the servers
// with an environment of their own, so the settings cannot come from TSAN_OPTIONS.

extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:log_path=" TSAN_REPORT_PATH;
}
