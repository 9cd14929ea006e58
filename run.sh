#!/usr/bin/env bash
# Installs what is missing, builds Velmora (Release) and starts it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tools/setup.sh build run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
exec build/bin/velmora "$@"
