#!/bin/sh
# Installs everything the build, the tests and the bundled demo need, from
# Debian's packages only. Safe to run again: apt-get skips what is there.
set -eu

PACKAGES="
build-essential cmake ninja-build ccache pkg-config
qtbase5-dev qtdeclarative5-dev libqt5xml5
libacl1-dev libsodium-dev libssl-dev
clang libclang-rt-dev
nginx-light tinyproxy
python3 acl util-linux procps e2fsprogs
curl time minisign
dpkg-dev lintian man-db groff-base fakeroot file
"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "install-deps: missing packages:$missing" >&2
            echo "install-deps: run this as root, or install sudo, to install them" >&2
            exit 1
        fi
        SUDO="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# Debian starts nginx and tinyproxy as services on install; our tests run
# their own instances on private ports, so the system ones are not needed.
for svc in nginx tinyproxy; do
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
        systemctl stop "$svc" >/dev/null 2>&1 || true
    fi
done
exit 0
