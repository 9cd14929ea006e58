#!/usr/bin/env bash
# Installs what is missing, builds Velmora (Release) and starts it. Its own build folder, so
# that ./test.sh (build/, RelWithDebInfo) and this do not rebuild each other's tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tools/setup.sh build run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release
exec build-release/bin/velmora "$@"
