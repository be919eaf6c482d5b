#!/usr/bin/env bash
# Delivery through a mail exchanger: in a network and mount namespace of its own (loopback only,
# a resolv.conf naming 127.0.0.1 bound over /etc/resolv.conf), starts dnsmasq answering MX for
# test domains and a real SMTP server on 127.0.0.1:25, and runs the MailExchanger tests of the
# test program there, with a Wine prefix and wineserver of their own (Wine makes sockets in the
# wineserver, so it must live in the namespace too). Needs root.
#   mx.sh <mail_test.exe>
set -u
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"

if [ -z "${MAIL_MX_NAMESPACE:-}" ]; then
  exec unshare --mount --net --propagation private env MAIL_MX_NAMESPACE=1 bash "$0" "$@"
fi

export WINEPREFIX="$BUILD_DIR/wineprefix-mx"
. "$top/tools/wine-env.sh"
py=/usr/bin/python3

work=$(mktemp -d)
pids=()
cleanup() {
  "$WINESERVER" -k 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up || { echo "mx.sh: no loopback in the namespace" >&2; exit 1; }
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || { echo "mx.sh: cannot bind resolv.conf" >&2; exit 1; }

# dnsmasq answers a name's MX records last given first: the answer for pref.test holds the
# preferences 20, 10 (mx-a), 10 (mx-b), 65535 in that order.
dnsmasq -k --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces --local=/test/ \
  --mx-host=pref.test,mx-z.pref.test,65535 --mx-host=pref.test,mx-b.pref.test,10 \
  --mx-host=pref.test,mx-a.pref.test,10 --mx-host=pref.test,mx-c.pref.test,20 \
  --host-record=mx-a.pref.test,127.0.0.1 --host-record=mx-b.pref.test,127.0.0.1 \
  --host-record=mx-c.pref.test,127.0.0.1 --host-record=mx-z.pref.test,127.0.0.1 \
  --mx-host=max.test,mx.max.test,65535 --host-record=mx.max.test,127.0.0.1 \
  --mx-host=dead.test,mx.dead.test,10 --host-record=mx.dead.test,127.0.0.2 \
  --host-record=nomx.test,127.0.0.1 \
  --log-facility="$work/dns.log" --log-queries >"$work/dns.out" 2>&1 &
pids+=($!)

"$py" "$here/smtp_server.py" --dir "$work/server" --server mx:25 --ready-file "$work/server.ready" >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  [ -f "$work/server.ready" ] && break
  sleep 0.1
done
[ -f "$work/server.ready" ] || { echo "mx.sh: the SMTP server did not start" >&2; cat "$work/server.out" >&2; exit 1; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE" wineboot -i >/dev/null 2>&1
  "$WINESERVER" -w
fi
"$WINESERVER" -p 2>/dev/null

MX_SERVER_DIR="$work/server" "$WINE" "$exe" --gtest_filter='MailExchanger*'
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- dns ---"; tail -n 40 "$work/dns.log"
  echo "--- server ---"; tail -n 40 "$work/server.out"
fi
exit $rc
