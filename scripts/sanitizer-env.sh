# Sourced: the sanitizers' settings for the instrumented build and its tests.
# Any report ends the process with a failure; leaks are reported except those
# inside the third-party libraries listed by name in tests/sanitizers/lsan.supp
# (libsecret, GIO, ONNX Runtime: allocations of their own that they keep for
# the life of the process or drop). The settings tests, which use libsecret,
# run with the slow unwinder so that those frames show: tests/CMakeLists.txt.
_sonvale_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$_sonvale_root/tests/sanitizers/lsan.supp:print_suppressions=0"
unset _sonvale_root
