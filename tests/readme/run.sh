#!/usr/bin/env bash
# The README's examples of a script of one's own ("Run your own script"), pasted into bash as a
# newcomer would: the network one, then the serial one, each from the root of a project tree of
# this test's own (the sources, and a build folder holding this build's service, registered in a
# prefix of its own as the main job registers it), each to its script's DONE. Then the network one
# where the simulator cannot start (pasted from the wrong folder): it must end and say why.
#   run.sh <source folder> <build folder>
set -u
src=$1
build=$2
work=$(mktemp -d)
root="$work/root"
prefix="$root/build/wineprefix"
cleanup() {
  (export BUILD_DIR="$root/build" WINEPREFIX="$prefix"; . "$src/tools/wine-env.sh"; wine_prefix_down)
  rm -rf "$work"
}
trap cleanup EXIT

# The README's fenced sh blocks of its section "Run your own script", in order.
awk '/^## /{inside = ($0 == "## Run your own script")} inside && /^```sh$/{n++; keep=1; next}
     keep && /^```$/{keep=0; next} keep{print > (dir "/example" n ".sh")}' dir="$work" "$src/README.md"
for n in 1 2; do
  [ -s "$work/example$n.sh" ] || { echo "the README's section \"Run your own script\" has no example $n"; exit 1; }
done

# A project tree as a newcomer has it after a main job: the sources, and the build's service.
mkdir -p "$root/build/bin"
ln -s "$src/tools" "$root/tools"
ln -s "$src/tests" "$root/tests"
cp "$build/bin/QXACommSrv.exe" "$build/bin/QXACommSrvRes.dll" "$build/bin/QXACommPrx.dll" "$root/build/bin/"
# The examples set up the Wine environment themselves; a newcomer's shell holds none of it.
unset WINEPREFIX WINESERVER WINE DISPLAY
(
  cd "$root" || exit 1
  export BUILD_DIR="$root/build"
  . tools/wine-env.sh
  wine_prefix_up
  "$WINE" build/bin/QXACommSrv.exe /REGSERVER
  "$WINE" regsvr32 /s build/bin/QXACommPrx.dll
  wine_prefix_down
) >"$work/register.out" 2>&1 || { echo "the service was not registered:"; cat "$work/register.out"; exit 1; }

passed=0
failed=0
# Runs example n from a folder, in a bash of its own; a hang ends at the time-out (and fails).
run_example() {
  (cd "$2" && timeout 300 bash "$work/example$1.sh") 2>&1 | tr -d '\r'
}
# Wine's cscript now and then ends before a script's first line (no output at all): such a run is
# run once more.
for n in 1 2; do
  what=$([ "$n" = 1 ] && echo "network" || echo "serial")
  out=$(run_example "$n" "$root")
  if ! grep -q -e '^Model ' -e '^FAILED ' <<<"$out"; then out=$(run_example "$n" "$root"); fi
  if grep -qx 'DONE' <<<"$out" && grep -q '^Model Corvella 48e, status 16$' <<<"$out" &&
     grep -q '^Zone 1 Front Door: condition 0$' <<<"$out"; then
    echo "ok: the $what example"
    passed=$((passed + 1))
  else
    echo "FAILED: the $what example printed:"
    sed 's/^/  | /' <<<"$out"
    failed=$((failed + 1))
  fi
done

# Pasted from another folder: the simulator's program is not there. The example says so and ends.
elsewhere="$work/elsewhere"
mkdir -p "$elsewhere/tests"
ln -s "$src/tools" "$elsewhere/tools"
ln -s "$root/build" "$elsewhere/build"
out=$(run_example 1 "$elsewhere")
if grep -q "The simulator did not start" <<<"$out" && grep -q "sim.py" <<<"$out" && ! grep -qx 'DONE' <<<"$out"; then
  echo "ok: the network example without the simulator ends and says why"
  passed=$((passed + 1))
else
  echo "FAILED: the network example without the simulator printed:"
  sed 's/^/  | /' <<<"$out"
  failed=$((failed + 1))
fi

echo "README examples: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
