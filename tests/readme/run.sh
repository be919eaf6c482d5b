#!/usr/bin/env bash
# The README's examples of a script of one's own ("Run your own script"), pasted into bash as a
# newcomer would: the network one, then the serial one, each from the root of a project tree of
# this test's own (the sources, and a build folder holding this build's service, registered in a
# prefix of its own as the main job registers it), each to its script's DONE. The serial one is
# pasted into an interactive bash on a terminal, which must tell of no job of its own (a process
# the example left in the background). Then what the section says a script sees at For Each over a
# collection, and its walk by position. Then the network one where the simulator cannot start (a
# tree without it): it must end and say why.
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
cp "$build/bin/QXACommSrv.exe" "$build/bin/QXACommSrvRes.dll" "$build/bin/QXACommPrx.dll" \
   "$build/bin/desktop_keeper.exe" "$root/build/bin/"
# The examples set up the Wine environment themselves; a newcomer's shell holds none of it.
unset BUILD_DIR WINEPREFIX WINESERVER WINE DISPLAY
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
# The same, pasted into an interactive bash on a terminal of its own (script(1)'s), which then
# leaves; its output without the terminal's control sequences.
paste_example() {
  (cd "$2" && { cat "$work/example$1.sh"; echo exit; } |
     timeout 300 script -q -e -c 'bash --norc --noprofile -i' /dev/null) 2>&1 |
    tr -d '\r' | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'
}
# A job that an interactive bash tells of: "[1] 21222" as it starts, "[1]-  Exit 1  ..." as it ends.
job_lines() { grep -E '\[[0-9]+\]([+-]? +[A-Z][a-z]+| [0-9]+$)' <<<"$1"; }
# Wine's cscript now and then ends before a script's first line (no output at all): such a run is
# run once more.
for n in 1 2; do
  what=$([ "$n" = 1 ] && echo "network" || echo "serial")
  run=run_example
  [ "$n" = 2 ] && run=paste_example
  out=$($run "$n" "$root")
  if ! grep -q -e '^Model ' -e '^FAILED ' <<<"$out"; then out=$($run "$n" "$root"); fi
  if grep -qx 'DONE' <<<"$out" && grep -q '^Model Corvella 48e, status 16$' <<<"$out" &&
     grep -q '^Zone 1 Front Door: condition 0$' <<<"$out" && ! job_lines "$out" >/dev/null; then
    echo "ok: the $what example"
    passed=$((passed + 1))
  else
    echo "FAILED: the $what example printed:"
    sed 's/^/  | /' <<<"$out"
    failed=$((failed + 1))
  fi
done

# What the README says a script sees at For Each over a collection (whose _NewEnum answers
# E_NOTIMPL), and its walk by position as written there, against the service with the simulator
# on COM1: VBScript under On Error Resume Next, then JScript's Enumerator.
walk=$(awk '/^## /{inside = ($0 == "## Run your own script")} inside && /^  ```vbscript$/{keep=1; next}
            keep && /^  ```$/{keep=0; next} keep{sub(/^  /, ""); print}' "$src/README.md")
cat >"$work/foreach.vbs" <<VBS
On Error Resume Next
Set srv = CreateObject("Nerova.QXAServer")
srv.Stop
Set h = srv.CommHandlers.Item("Serial Port")
h.Port = 1 : h.BaudRate = 9600
Set srv.CommunicationsHandler = h
srv.Start
If Err.Number <> 0 Then WScript.Echo "FAILED starting: " & Err.Description : WScript.Quit 1
n = 0
For Each zone In srv.Zones
    n = n + 1
    WScript.Echo "BODY " & n & " " & TypeName(zone) & " " & Hex(Err.Number) & " [" & Err.Description & "]"
Next
WScript.Echo "AFTER " & Hex(Err.Number) & " [" & Err.Description & "]"
Err.Clear
$walk
If Err.Number <> 0 Then WScript.Echo "FAILED walking: " & Err.Description
WScript.Echo "DONE"
VBS
cat >"$work/foreach.js" <<'JS'
var srv = new ActiveXObject("Nerova.QXAServer");
try {
  new Enumerator(srv.Zones);
  WScript.Echo("MADE");
} catch (e) {
  WScript.Echo("THREW " + e.number + " [" + e.description + "]");
}
WScript.Echo("DONE");
JS
run_script() { (cd "$root" && timeout 300 tools/run-script.sh --serial "$1") 2>&1 | tr -d '\r'; }
out=$(run_script "$work/foreach.vbs")
if ! grep -q -e '^BODY ' -e '^FAILED ' <<<"$out"; then out=$(run_script "$work/foreach.vbs"); fi
out_js=$(run_script "$work/foreach.js")
if ! grep -q -e '^THREW ' -e '^MADE' <<<"$out_js"; then out_js=$(run_script "$work/foreach.js"); fi
said=$(awk '/^## /{inside = ($0 == "## Run your own script")} inside' "$src/README.md" | tr '\n' ' ' | tr -s ' ')
if [ "$(grep -c '^BODY ' <<<"$out")" = 1 ] && grep -qx 'BODY 1 Empty 80004001 \[Not implemented.\]' <<<"$out" &&
   grep -qx 'AFTER 80004005 \[\]' <<<"$out" && grep -qx '1 Front Door' <<<"$out" && grep -qx '63 Communicator' <<<"$out" &&
   grep -qx 'DONE' <<<"$out" && grep -qx 'THREW -2147024809 \[\]' <<<"$out_js" &&
   grep -q '`&H80004001` "Not implemented."' <<<"$said" && grep -q '`&H80004005` (-2147467259)' <<<"$said" &&
   grep -q 'throws -2147024809' <<<"$said"; then
  echo "ok: For Each over a collection as the README tells it, and the walk by position"
  passed=$((passed + 1))
else
  echo "FAILED: For Each over a collection (the README tells what a script sees) printed:"
  sed 's/^/  | /' <<<"$out"$'\n'"$out_js"
  failed=$((failed + 1))
fi

# A tree without the simulator's program: the example says so and ends.
elsewhere="$work/elsewhere"
mkdir -p "$elsewhere/tests"
ln -s "$src/tools" "$elsewhere/tools"
ln -s "$root/build" "$elsewhere/build"
out=$(run_example 1 "$elsewhere")
if grep -qi "the simulator did not start" <<<"$out" && grep -q "sim.py" <<<"$out" && ! grep -qx 'DONE' <<<"$out"; then
  echo "ok: the network example without the simulator ends and says why"
  passed=$((passed + 1))
else
  echo "FAILED: the network example without the simulator printed:"
  sed 's/^/  | /' <<<"$out"
  failed=$((failed + 1))
fi

echo "README examples: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
