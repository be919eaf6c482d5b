#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Quick when all is there.
# (libgnutls30: Wine's BCrypt takes its AES from it; python3-cryptography: the simulator's network side.)
set -euo pipefail
pkgs=(cmake make
      wine wine64 libwine-dev
      g++-mingw-w64-x86-64-posix mingw-w64-tools mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
      googletest python3
      libgnutls30 python3-cryptography)
# Mail tests: a real SMTP server (aiosmtpd) and a DNS server for MX (dnsmasq) in a namespace.
pkgs+=(python3-aiosmtpd dnsmasq-base iproute2)
# Windows on a virtual display: the set-up program's message boxes and the applet's pages.
pkgs+=(xvfb)
# The applet's screenshots (tools/ui-screenshots.sh) are taken with imagemagick's import; Wine's
# own fonts draw the windows' captions and their buttons as the platform does.
pkgs+=(imagemagick fonts-wine)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
