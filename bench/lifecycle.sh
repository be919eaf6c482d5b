#!/usr/bin/env bash
# The lifecycle benchmark: registers the service in a Wine prefix of its own, starts the controller
# simulator's network side on a free UDP port of 127.0.0.1, and times, from a client in another
# process, Stop against a silent controller and the recovery of a session the controller drops,
# also under two readers in processes of their own with a zone change around the reconnect,
# each beside the link's own time-out (lifecycle_bench prints both); and counts the requests that
# reached the controller before a new session's login (the simulator refuses them, as a
# controller does).
#   bench/lifecycle.sh          RUNS=5 bench/lifecycle.sh (default 3 runs; each takes over a minute)
# Not a test: ctest never runs it. The frame log stays in $BUILD_DIR/bench-lifecycle/run.
RUNS=${RUNS:-3}
. "$(dirname "$0")/service-prefix.sh"
bench_prefix "-lifecycle"
/usr/bin/python3 "$top/tests/sim/sim.py" --udp 0 --log "$work/frames.log" --ready-file "$work/sim.ready" \
  --scenario "$top/bench/controller.json" \
  --set '{"private_key": "5A-17-C3-08-E4-92-6D-B1-0F-73-A8-2C-D5-49-E6-1B", "login_per_session": true}' >/dev/null &
sim_pid=$!
for _ in $(seq 100); do [ -f "$work/sim.ready" ] && break; sleep 0.1; done
[ -f "$work/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }
udp=$(sed -n 's/^udp_port=//p' "$work/sim.ready")
control=$(sed -n 's/^control_port=//p' "$work/sim.ready")
"$WINE" "$BUILD_DIR/bin/bench/lifecycle_bench.exe" --udp "$udp" --control "$control" --runs "$runs" \
  --client "$(winpath "$BUILD_DIR/bin/svchost/link_client.exe")" --work "$(winpath "$work")" | tr -d '\r'
