#!/usr/bin/env bash
# Installs what building and testing Quaylink needs on Debian 12, when it is missing, and any
# further Debian packages named as arguments (for the benchmark, the screenshot).
set -euo pipefail

packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev pkg-config ccache
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-httpserver-dev qt6-websockets-dev libgl-dev
    fonts-liberation2 netcat-openbsd python3
    iproute2
    python3-serial gensio-bin
    openssl socat
    systemd dpkg-dev lintian
    libsystemd-dev
    debootstrap systemd-container
    python3
    ser2net
    conserver-server conserver-client
    libmodbus-dev python3-pymodbus python3-serial-asyncio
    prometheus chromium chromium-driver python3-selenium
    avahi-daemon avahi-utils
    libavahi-client-dev python3-zeroconf dbus
    libssl-dev libprotobuf-dev protobuf-compiler python3-dissononce
    "$@"
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
