# Sourced by the link tests' run.sh: starts the controller simulator in the background with its
# ready file, log and output in $work, and waits until it is ready.
#   start_sim <sim.py> <link or network arguments...>
# Sets sim_pid; reads ports from the ready file with sim_value <key>. Ends the script when the
# simulator does not come up.
start_sim() {
  local sim=$1
  shift
  "${PYTHON3:-/usr/bin/python3}" "$sim" "$@" --ready-file "$work/ready" --log "$work/sim.log" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 200); do
    [ -f "$work/ready" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: the simulator did not start" >&2
  cat "$work/sim.out" >&2
  exit 1
}

sim_value() { sed -n "s/^$1=//p" "$work/ready"; }
