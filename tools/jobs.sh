# Sourced: JOBS, how many build steps or test programs run at once: the caller's JOBS when it is a
# whole number from 1 up, else one per core. A wrong value is named, not taken for the default.
if [ -z "${JOBS:-}" ]; then
  JOBS=$(nproc)
elif ! [[ "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS=$JOBS: give a whole number from 1 up (how many build steps or tests run at once)" >&2
  exit 2
fi
export JOBS
