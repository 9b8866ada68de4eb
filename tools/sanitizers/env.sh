# Runtime options of the sanitizer builds; sourced by the Makefile before
# CTest runs. Any report fails the test that produced it.
here=$(cd "$(dirname "${QUARN_SANITIZER_ENV:-tools/sanitizers/env.sh}")" && pwd)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tsan.supp:print_suppressions=0"
