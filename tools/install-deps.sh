#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then checks that the test peers'
# interpreter has its modules. Quick when all is there.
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
# One line says what comes and how much; apt's and dpkg's own lines (a thousand on a fresh machine)
# go to a log that is shown only when the install fails.
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive LC_ALL=C
  top=$(cd "$(dirname "$0")/.." && pwd)
  log="${BUILD_DIR:-$top/build}/install-deps.log"
  mkdir -p "$(dirname "$log")"
  : >"$log"
  failed() {
    echo "install-deps.sh: $1 failed; the last lines of its log ($log):" >&2
    tail -n 30 "$log" >&2
    exit 1
  }
  $SUDO apt-get update -qq >>"$log" 2>&1 || failed "apt-get update"
  # apt's summary of what the install brings, without installing (it answers no to its question).
  plan=$($SUDO apt-get install --no-install-recommends --assume-no "${missing[@]}" 2>&1 || true)
  echo "$plan" >>"$log"
  count=$(sed -n 's/^[0-9]* upgraded, \([0-9]*\) newly installed.*/\1/p' <<<"$plan")
  download=$(sed -n 's/^Need to get \(.*\/\)\{0,1\}\(.*\) of archives.*/\2/p' <<<"$plan")
  disk=$(sed -n 's/^After this operation, \(.*\) of additional disk space.*/\1/p' <<<"$plan")
  size=
  [ -n "$download" ] && size=", $download to download"
  [ -n "$disk" ] && size+=", $disk installed"
  echo "Installing Debian's packages for the build and the tests: ${count:-${#missing[@]}} packages$size" \
       "(a few minutes; the log: $log)"
  started=$SECONDS
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1 || failed "apt-get install"
  echo "Installed in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s."
fi

# Every test peer (the controller simulator, the SMTP servers) runs on Debian's interpreter, whatever
# python3 comes first on the path: the packages above bring its modules. Each module with the
# package that brings it.
py=/usr/bin/python3
modules=(cryptography:python3-cryptography aiosmtpd:python3-aiosmtpd)
lacking=()
for m in "${modules[@]}"; do
  "$py" -c "import ${m%%:*}" 2>/dev/null || lacking+=("$m")
done
if [ ${#lacking[@]} -gt 0 ]; then
  echo "install-deps.sh: $py, the interpreter of the test peers, cannot import:" >&2
  for m in "${lacking[@]}"; do echo "  ${m%%:*} (Debian package ${m#*:})" >&2; done
  echo "Install those packages for Debian's own python3 (apt-get install ...), or mend their installation." >&2
  exit 1
fi
