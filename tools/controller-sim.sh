# Sourced: the controller simulator for the tools that run the service against it after a main job
# (the main job's controller, tools/main-job/controller.json), and the run around it.
#   controller_run_begin <tool> <program>
# checks that build/bin holds <program> and that the Wine prefix is there (else says, naming
# <tool>, to run the main job first and exits), sets up the build's Wine environment and a folder
# of the run's own ($work), and at the exit ends the simulator and the prefix and removes $work.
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

controller_run_begin() {
  local tool=$1 program=$2 top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export BUILD_DIR="${BUILD_DIR:-$top/build}"
  if [ ! -f "$BUILD_DIR/bin/$program" ]; then
    echo "$tool: no $program in $BUILD_DIR/bin: run tools/run-main.sh first (it builds and registers it)" >&2
    exit 1
  fi
  . "$top/tools/wine-env.sh"
  if [ ! -d "$WINEPREFIX/dosdevices" ]; then
    echo "$tool: there is no Wine prefix $WINEPREFIX: run tools/run-main.sh first (it makes it and registers the service)" >&2
    exit 1
  fi
  work=$(mktemp -d)
  trap controller_run_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
controller_run_end() {
  controller_sim_stop
  wine_prefix_down
  rm -rf "$work"
}
