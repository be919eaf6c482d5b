# Sourced: the controller simulator for the tools that run the service against it (the controller
# of the main job, tools/main-job/controller.json). Needs wine-env.sh's WINEPREFIX.
#   controller_sim_start <folder> network|serial
# starts it in the background with its files in <folder> (network: a free UDP port of 127.0.0.1;
# serial: COM1 of the prefix) and waits until it is ready. Sets sim_pid, and on the network
# sim_udp_port and sim_key. Returns 1, having said why, when it does not come up within 20 s.
controller_sim_start() {
  local dir=$1 here args
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local sim=$here/tests/sim/sim.py
  # The simulated controller's private key on the network.
  sim_key=0F-1E-2D-3C-4B-5A-69-78-87-96-A5-B4-C3-D2-E1-F0
  sim_udp_port=
  args=(--scenario "$here/tools/main-job/controller.json" --ready-file "$dir/sim.ready" --log "$dir/sim.log")
  if [ "$2" = serial ]; then
    args+=(--link "$WINEPREFIX/dosdevices/com1")
  else
    args+=(--udp 0 --set "{\"private_key\": \"$sim_key\"}")
  fi
  /usr/bin/python3 "$sim" "${args[@]}" >"$dir/sim.out" 2>&1 </dev/null &
  sim_pid=$!
  local _
  for _ in $(seq 200); do
    [ -f "$dir/sim.ready" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break   # gone: its output says why
    sleep 0.1
  done
  if [ ! -f "$dir/sim.ready" ]; then
    echo "The simulator did not start ($sim):" >&2
    sed 's/^/  /' "$dir/sim.out" >&2
    return 1
  fi
  [ "$2" = serial ] || sim_udp_port=$(sed -n 's/^udp_port=//p' "$dir/sim.ready")
}
# Ends the simulator that controller_sim_start started.
controller_sim_stop() {
  [ -n "${sim_pid:-}" ] || return 0
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=
}
