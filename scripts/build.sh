#!/bin/sh
# Configures and builds one tree. Usage: build.sh <build-dir> [cmake options...]
set -eu
cd "$(dirname "$0")/.."
# Share the compiler cache between build trees of this checkout.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=true
dir="$1"; shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
