#!/bin/sh
# Sets everything up, builds, and runs the main job (check, download with
# progress, install) against a bundled local update service on 127.0.0.1.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh build
exec /usr/bin/python3 scripts/demo.py --bin build/vld_updater_ctl "$@"
