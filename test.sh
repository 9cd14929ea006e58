#!/usr/bin/env bash
# Installs what is missing (test peers included), builds and runs the whole test suite.
#   VELMORA_SANITIZE=thread ./test.sh     ThreadSanitizer build in build-tsan/
#   VELMORA_SANITIZE=address ./test.sh    AddressSanitizer + UBSan build in build-asan/
# Extra arguments go to ctest (e.g. ./test.sh -R Bus).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tools/setup.sh build run test

sanitize="${VELMORA_SANITIZE:-}"
case "${sanitize}" in
  "")      dir=build;      type=RelWithDebInfo ;;
  thread)  dir=build-tsan; type=RelWithDebInfo ;;
  address) dir=build-asan; type=RelWithDebInfo ;;
  *) echo "VELMORA_SANITIZE must be thread or address" >&2; exit 2 ;;
esac

cmake -S . -B "${dir}" -G Ninja -DCMAKE_BUILD_TYPE="${type}" -DVELMORA_SANITIZE="${sanitize}" >/dev/null
cmake --build "${dir}"
export QT_QPA_PLATFORM=offscreen
# Qt programs fork (QProcess) while other threads run; suppressions cover uninstrumented libraries.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$PWD/tools/tsan-suppressions.txt}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
cd "${dir}"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
