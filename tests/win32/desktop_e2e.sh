#!/usr/bin/env bash
# The Win32 programs end to end under Wine on an X display (tools/win32-run
# provides the display, the prefix and a running wineserver):
#   desktop_e2e.sh BIN_DIR HOST_VDEVICE POKE_EXE [SCREENSHOT_DIR [SERIAL_TEST]]
# A COM port is mapped to the virtual device; portsend.exe starts
# Lorvane.exe and finds it by its title; bytes reach the device exactly and
# a reply comes back through rcv to portrecv.exe, raw and in hex; the tray
# icon steps; a right click opens the tray menu and "情　報" the version box;
# a failed open shows one error box, which does not stop the server and
# which the test closes; an unplugged device is reported and the port comes
# back with it; without a title the server ends with exit code 1;
# WM_CLOSE, IDCANCEL, "終　了" and "@CLOSE@@@@" end the server with exit
# code 0 and remove its icon, as does a quit message that ends its message
# loop, and a cancel while the device takes nothing, after a bounded drain.
set -euo pipefail

bin=$1 vdevice=$2 poke=$3 shots=${4:-} serialTest=${5:-}
wine=${LORVANE_WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
tool="python3 $(dirname "$0")/xwd_tool.py"
: "${DISPLAY:?needs a display (run through tools/win32-run)}"
: "${WINEPREFIX:?needs a Wine prefix (run through tools/win32-run)}"

work=$(mktemp -d)
install="$work/install dir"  # a blank in the path
vdev_pid=
# Server processes of this install directory: their command line holds
# its Windows spelling.
serverPids() { pgrep -f -- "$(basename "$work").install dir.Lorvane" 2>/dev/null || true; }
serverGone() { [ -z "$(serverPids)" ]; }
cleanup() {
  trap - ERR
  set +e
  [ -n "$vdev_pid" ] && kill "$vdev_pid" 2>/dev/null && wait "$vdev_pid" 2>/dev/null
  # A server still running after a failure is asked to end, so that its
  # icon goes with it, and killed if it does not.
  if ! serverGone; then
    [ -n "${title:-}" ] && timeout 10 "$wine" "$poke" close "$title" >/dev/null 2>&1
    for _ in $(seq 50); do serverGone && break; sleep 0.1; done
    for pid in $(serverPids); do kill -9 "$pid" 2>/dev/null || true; done
  fi
  rm -f "$WINEPREFIX/dosdevices/com5"
  rm -rf "$work"
}
trap cleanup EXIT

# No X client may hold up the test: one that waits for something the
# display never does (xdotool's --sync for a focus that does not come) is
# given up after a few seconds, like a failed call.
xdotool() { timeout 10 xdotool "$@"; }
xwininfo() { timeout 10 xwininfo "$@"; }
xwd() { timeout 10 xwd "$@"; }

step() { echo "-- $*"; }
# A failure shows what the programs said, which the clean-up removes.
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$install/Lorvane.out" "$work/server.out" "$work/stderr"; do
    [ -s "$log" ] || continue
    echo "--- last lines of $(basename "$log"):" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}
# A command that fails unchecked says which one it was.
trap 'fail "line $LINENO: $BASH_COMMAND (exit code $?)"' ERR
# Retries a command for up to N seconds.
within() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
# All X windows. xdotool gives up, having listed nothing or only some,
# when a window goes away while it searches (a tray icon that is removed,
# say): the search is repeated, so that a window is never missed.
allWindows() {
  local list _
  for _ in $(seq 20); do
    if list=$(xdotool search --name . 2>/dev/null); then
      echo "$list"
      return 0
    fi
    sleep 0.05
  done
  return 1
}
# X windows whose name is exactly $1 (none when no search succeeded).
windowsNamed() {
  local w list
  list=$(allWindows) || return 0
  for w in $list; do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ] && echo "$w"
  done
  return 0
}
# The first of them (no pipe into head: under pipefail the writer's
# SIGPIPE would count as a failure).
firstWindowNamed() {
  local list
  list=$(windowsNamed "$1")
  echo "${list%%$'\n'*}"
}
hasWindow() { [ -n "$(windowsNamed "$1")" ]; }
# No window named $1, known from a complete search.
noWindow() {
  local w list
  list=$(allWindows) || return 1
  for w in $list; do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ] && return 1
  done
  return 0
}
# "x y w h" of an X window.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
}
dump() { xwd -root -silent >"$work/screen.xwd"; }
shot() {  # name x y w h
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  dump
  $tool png "$work/screen.xwd" "$shots/$1" "$2" "$3" "$4" "$5"
}
# The server's tray menu: an unnamed window of lorvane.exe, bigger than a dot.
menuWindow() {
  xwininfo -root -tree | awk '/has no name/ && /"lorvane.exe"/ && !/ 1x1\+/ && !/ 10x10\+/ {print $1; exit}'
}
hasMenu() { [ -n "$(menuWindow)" ]; }
# Boxes are closed with the mouse. A Return typed with xdotool is at
# times handed again by Wine to the next box that takes the focus, even a
# box of the next server, which then closes as soon as it opens.
# Clicks the OK button of a message box, at the middle of its bottom.
clickOk() {
  local x y w h
  read -r x y w h <<<"$(geometry "$1")"
  xdotool mousemove $((x + w / 2)) $((y + h - 23))
  sleep 0.2
  xdotool click 1
}
# Clicks the OK button of the version box, at its upper right.
clickVersionOk() {
  local x y w h
  read -r x y w h <<<"$(geometry "$1")"
  xdotool mousemove $((x + w * 86 / 100)) $((y + h * 37 / 100))
  sleep 0.2
  xdotool click 1
}
# Clicks OK in every box named $2 (with $1, the click for its kind of box);
# true once they are gone.
closeBoxes() {
  local click=$1 name=$2 w
  for w in $(windowsNamed "$name"); do "$click" "$w"; done
  sleep 0.3
  noWindow "$name"
}
# Wine hands a new process the unix standard error of its parent whatever
# the handles say, so a server that portsend starts would hold CTest's pipe
# until it ends; standard error of the programs goes to a file instead.
run() { timeout 60 "$wine" "$@" 2>>"$work/stderr"; }
send() { run "$install/portsend.exe" "$@"; }
recv() { run "$install/portrecv.exe" "$@"; }

mkdir -p "$install"
cp "$bin/Lorvane.exe" "$bin/portsend.exe" "$bin/portrecv.exe" "$install/"
winInstall=$("$wine" winepath -w "$install" 2>/dev/null | tr -d '\r')
title="${winInstall// /_}\\Lorvane.exe"

step "a COM port mapped to the virtual device"
printf 'hello<CR>\tw<ff>rld<CR><LF>\n' >"$work/script"
"$vdevice" --script "$work/script" --record "$work/received" \
  --link "$WINEPREFIX/dosdevices/com5" >"$work/vdevice.out" 2>&1 &
vdev_pid=$!
within 30 test -L "$WINEPREFIX/dosdevices/com5" || fail "no COM5 link"

if [ -n "$serialTest" ]; then
  step "every setting of the open reaches the driver of COM5"
  LORVANE_TEST_COM=COM5 run "$serialTest" --gtest_brief=1 >"$work/serial.out" ||
    fail "serial test: $(cat "$work/serial.out")"
  grep -q SKIPPED "$work/serial.out" && fail "serial test skipped"
fi

step "portsend starts the server and finds it by its title"
out=$(send "@OPEN@@@@@,COM5,9600,8,0,0,0")
[ -z "$out" ] || fail "portsend printed: $out"
within 30 hasWindow "$title" || fail "no window titled $title"
[ "$(windowsNamed "$title" | wc -l)" -eq 1 ] || fail "more than one server window"
within 30 test -f "$install/sts/LineStatus.dat" || fail "no LineStatus.dat"
[ "$(cat "$install/sts/LineStatus.dat")" = "0,0,0,0" ] || fail "line status $(cat "$install/sts/LineStatus.dat")"

step "bytes reach the device exactly"
send -t2b "hello<CR>" "<00><ff><11><13><0d><0a>"
expected=$(printf 'hello\r\000\377\021\023\r\n' | od -An -tx1 | tr -d ' \n')
received() { [ "$(od -An -tx1 "$work/received" | tr -d ' \n')" = "$expected" ]; }
within 30 received || fail "device received $(od -An -tx1 "$work/received")"

step "the reply reaches portrecv, raw and in hex"
replyHex() { [ "$(recv -dat 1 9 hex)" = "77ff726c640d0a0000" ]; }
within 30 replyHex || fail "hex reply: $(recv -dat 1 9 hex)"
raw=$(recv -dat 1 100 | od -An -tx1 | tr -d ' \n')
[ "$raw" = "77ff726c640d0a" ] || fail "raw reply $raw"

step "the tray icon exists and steps"
tray=$(firstWindowNamed "Wine System Tray")
[ -n "$tray" ] || fail "no system tray"
read -r tx ty tw th <<<"$(geometry "$tray")"
bolt() { dump; $tool bolt "$work/screen.xwd" "$tx" "$ty" "$tw" "$th"; }
first=$(bolt)
[ "$first" != none ] || fail "no tray icon"
isNot() { [ "$(bolt)" != "$1" ]; }
send "x"  # one spool file, no reply: one step
within 30 isNot "$first" || fail "the icon did not step"
second=$(bolt)
send "y"
within 30 isNot "$second" || fail "the icon did not step back"
expected="${expected}7879"

step "a right click opens the tray menu; 情　報 opens the version box"
dump
read -r ix iy <<<"$($tool icon "$work/screen.xwd" "$tx" "$ty" "$tw" "$th")"
xdotool mousemove "$ix" "$iy"
sleep 0.3
xdotool click 3
within 30 hasMenu || fail "no tray menu"
read -r mx my mw mh <<<"$(geometry "$(menuWindow)")"
right=$((mx + mw > tx + tw ? mx + mw : tx + tw))
shot tray-menu.png 0 0 $((right + 16)) $((my + mh + 16))
xdotool mousemove $((mx + mw / 2)) $((my + mh - 10))
sleep 0.3
xdotool click 1
about="Lorvaneのﾊﾞｰｼﾞｮﾝ情報"
within 30 hasWindow "$about" || fail "no version box"
box=$(firstWindowNamed "$about")
read -r bx by bw bh <<<"$(geometry "$box")"
shot version-box.png "$bx" "$by" "$bw" "$bh"
grep -qx "Lorvane Version 1.0.0.0" "$install/Lorvane.out" || fail "no version line"
within 30 closeBoxes clickVersionOk "$about" || fail "the version box stays"

step "a failed open shows one error box; the server keeps serving"
caption="ポートオープンエラー"
send "@OPEN@@@@@,COM9,9600,8,0,0,0"
within 30 hasWindow "$caption" || fail "no error box"
grep -q "^$caption:RS232C Open Error(.*)\$" "$install/Lorvane.out" || fail "no report line"
send "@OPEN@@@@@,COM9,9600,8,0,0,0"  # the same report again: no second box
twoReports() { [ "$(grep -c "^$caption:" "$install/Lorvane.out")" -eq 2 ]; }
within 30 twoReports || fail "the repeat was not reported"
[ "$(windowsNamed "$caption" | wc -l)" -eq 1 ] || fail "boxes pile up: $(for w in $(windowsNamed "$caption"); do xwininfo -id "$w" | grep -E "Map State|geometry"; done)"
send "@OPEN@@@@@,COM5,9600,8,0,0,0"
send "ping"
expected="${expected}70696e67"
within 30 received || fail "no serving behind the box"
within 30 closeBoxes clickOk "$caption" || fail "the error box stays"

step "an unplugged device is reported and the port comes back with it"
kill "$vdev_pid"
wait "$vdev_pid" 2>/dev/null || true
vdev_pid=
receiveCaption="データ受信エラー"
within 30 hasWindow "$receiveCaption" || fail "no receive error box"
grep -q "^$receiveCaption:RS232C Read" "$install/Lorvane.out" || fail "no receive report"
"$vdevice" --echo --record "$work/received2" \
  --link "$WINEPREFIX/dosdevices/com5" >>"$work/vdevice.out" 2>&1 &
vdev_pid=$!
echoed() { [ "$(recv -dat 1 200 | tail -c 5)" = "again" ]; }
sendAgain() { send "again" && sleep 0.5 && echoed; }
within 30 sendAgain || fail "the port did not come back"
# The failure and the failed reopens have different texts: a box each.
within 30 closeBoxes clickOk "$receiveCaption" || fail "the receive error boxes stay"

step "@CLOSE@@@@ ends the server and removes its icon"
send "@CLOSE@@@@"
within 30 noWindow "$title" || fail "the server did not end"
iconGone() { [ "$(bolt)" = none ]; }
within 10 iconGone || fail "the icon stays"
within 10 serverGone || fail "the server runs on without its window"

step "without its title the server ends at once with exit code 1"
code=0
timeout 30 "$wine" "$install/Lorvane.exe" 2>>"$work/stderr" || code=$?
[ "$code" -eq 1 ] || fail "exit code $code without a title"
[ "$(bolt)" = none ] || fail "an icon without a title"

step "WM_CLOSE, IDCANCEL, 終　了, @CLOSE@@@@ and a quit message end it with exit code 0"
serve() {  # starts the server by hand, so that its exit code is ours
  "$wine" "$install/Lorvane.exe" "$title" >"$work/server.out" 2>>"$work/stderr" &
  server=$!
  within 30 hasWindow "$title" || fail "the server did not start: $(cat "$work/server.out"; tail -5 "$work/stderr";
    for w in $(xdotool search --name . 2>/dev/null); do xdotool getwindowname "$w"; done
    pgrep -af "Lorvane.exe|explorer" | cut -c1-160)"
}
for how in "close" "command 2" "command 32771" "@CLOSE@@@@" "quit"; do
  serve
  if [ "$how" = "@CLOSE@@@@" ]; then send "$how"; else run "$poke" $how "$title"; fi
  code=0
  wait "$server" || code=$?
  [ "$code" -eq 0 ] || fail "$how: exit code $code"
  noWindow "$title" || fail "$how: the window stays"
  # The tray draws itself again a moment after the icon went.
  within 10 iconGone || fail "$how: the icon stays"
done

step "a cancel while the device takes nothing: the drain is cut, exit code 0, the icon goes"
serve
send "@OPEN@@@@@,COM5,9600,8,0,0,0"
send "before"
tookBefore() { grep -q before "$work/received2"; }
within 30 tookBefore || fail "the device did not get the bytes before the stop"
kill -STOP "$vdev_pid"
# More than the pseudo-terminal holds: the server's write stays pending.
head -c 300000 /dev/zero | tr '\0' z >"$work/big"
send -f "$("$wine" winepath -w "$work/big" 2>/dev/null | tr -d '\r')"
sndEmpty() { [ -z "$(ls -A "$install/snd")" ]; }
within 30 sndEmpty || fail "the server did not take the big send"
run "$poke" close "$title" || fail "no server to cancel"
ended() { ! kill -0 "$server" 2>/dev/null; }
within 10 ended || fail "the server did not end while the device took nothing"
code=0
wait "$server" || code=$?
kill -CONT "$vdev_pid"
[ "$code" -eq 0 ] || fail "cancel while draining: exit code $code"
grep -q "bytes the device did not take were dropped" "$work/server.out" ||
  fail "the dropped bytes were not reported"
within 10 iconGone || fail "cancel while draining: the icon stays"

step "IDOK changes nothing; system-menu commands 16 and 31 open the version box, 32 does not"
serve
# The window takes its messages in order: the version box of command 16
# shows that IDOK and command 32 have been handled, and the lines the
# server wrote by its end tell which commands opened the box.
run "$poke" command 1 "$title"
run "$poke" syscommand 32 "$title"
for id in 16 31; do
  run "$poke" syscommand "$id" "$title"
  within 30 hasWindow "$about" || fail "command $id: no version box"
  hasWindow "$title" || fail "IDOK ended the server"
  within 30 closeBoxes clickVersionOk "$about" ||
    fail "command $id: the version box stays"
done
run "$poke" close "$title"
code=0
wait "$server" || code=$?
[ "$code" -eq 0 ] || fail "close after the version boxes: exit code $code"
versions=$(grep -c "^Lorvane Version" "$work/server.out" || true)
[ "$versions" -eq 2 ] || fail "$versions version lines for commands 32, 16 and 31"

echo "desktop end to end: all passed"
