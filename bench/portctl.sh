#!/usr/bin/env bash
# Request and reply through the server: 200 `portctl ask` round trips
# against a virtual device that answers at once, beside the README's
# portsend/portrecv loop in the same run. Prints FIGURE lines for bench/run.
#   bench/portctl.sh BIN_DIR [rounds]
# KEEP_ROUNDS=FILE keeps the start and end time of every ask round there.
set -euo pipefail
# Decimal points in $EPOCHREALTIME and in what awk and bc read.
LC_ALL=C; export LC_ALL
bin=$1
rounds=${2:-200}
[ -x "$bin/portctl" ] || { echo "portctl is not built" >&2; exit 0; }
work=$(mktemp -d)
trap '[ -n "${KEEP_ROUNDS:-}" ] && cp "$work/rounds" "$KEEP_ROUNDS"; kill "$(cat "$work/vdev.pid" 2>/dev/null)" 2>/dev/null || true
      "$work/inst/portctl" close >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir "$work/inst"
cp "$bin/Lorvane" "$bin/portsend" "$bin/portrecv" "$bin/portctl" "$work/inst/"
printf 'READ?<CR>\t+1.2345E+00<CR><LF>\n' >"$work/script"
"$bin/lorvane-vdevice" --script "$work/script" --link "$work/tty" \
  --pid-file "$work/vdev.pid" --daemon >/dev/null
cd "$work/inst"
./portctl open "$work/tty" >/dev/null

now() { date +%s.%N; }
# CPU seconds (user and system) of this shell's waited-for children so far.
tick=$(getconf CLK_TCK)
cpu() { awk -v t="$tick" '{ print ($16 + $17) / t }' "/proc/$$/stat"; }

./portctl ask 'READ?<CR>' --until '<LF>' >/dev/null  # warm-up
# Each round's time as well ($EPOCHREALTIME costs no process): the median
# shows the round trip itself, the rate also the rounds that other work on
# the machine held up.
start=$(now); cpu0=$(cpu); failed=0; : >"$work/rounds"
for _ in $(seq "$rounds"); do
  t0=$EPOCHREALTIME
  ./portctl ask 'READ?<CR>' --until '<LF>' >/dev/null || failed=$((failed + 1))
  t1=$EPOCHREALTIME
  echo "$t0 $t1" >>"$work/rounds"
done
end=$(now); cpu1=$(cpu)
ask_median=$(awk '{ print ($2 - $1) * 1000 }' "$work/rounds" | sort -n |
  awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
ask_rate=$(echo "$rounds / ($end - $start)" | bc -l)
ask_cpu=$(echo "($cpu1 - $cpu0) * 1000 / $rounds" | bc -l)

# What a run of portctl costs before it does anything.
start=$(now)
for _ in $(seq 100); do ./portctl --version >/dev/null; done
end=$(now)
start_ms=$(echo "($end - $start) * 1000 / 100" | bc -l)

# The README's loop: portsend, then portrecv every 100 ms until a line end.
LC_ALL=C; export LC_ALL
crlf=$(printf '\r\nx'); crlf=${crlf%x}
pos=$(( $(find rcv -maxdepth 1 -name "*.dat" -exec cat {} + 2>/dev/null | wc -c) + 1 ))
start=$(now); cpu0=$(cpu)
for _ in $(seq "$rounds"); do
  ./portsend -t2b "READ?<CR>"
  tries=0
  while :; do
    unread=$(./portrecv -dat "$pos" 4096; printf x); unread=${unread%x}
    case $unread in *"$crlf"*) break ;; esac
    tries=$((tries + 1)); [ "$tries" -lt 20 ] || break
    sleep 0.1
  done
  reply=${unread%%"$crlf"*}; pos=$((pos + ${#reply} + 2))
done
end=$(now); cpu1=$(cpu)
loop_rate=$(echo "$rounds / ($end - $start)" | bc -l)
loop_cpu=$(echo "($cpu1 - $cpu0) * 1000 / $rounds" | bc -l)

printf 'portctl ask: %d rounds, %d failed\n' "$rounds" "$failed" >&2
printf 'FIGURE\tportctl ask round trips (device answers at once)\t%.1f\treq/s\t%s\t%s\n' \
  "$ask_rate" "README loop $(printf '%.1f' "$loop_rate") req/s" ">= 18 (50 ms block silence allows ~20)"
printf 'FIGURE\tportctl ask client CPU per request\t%.2f\tms\t%s\t%s\n' \
  "$ask_cpu" "README loop $(printf '%.2f' "$loop_cpu") ms" "-"
printf 'FIGURE\tportctl ask latency\t%.1f\tms\t%s\t%s\n' \
  "$(echo "1000 / $ask_rate" | bc -l)" "50 ms silence + start-up $(printf '%.1f' "$start_ms") ms" "-"
printf 'FIGURE\tportctl ask latency, median round\t%.1f\tms\t%s\t%s\n' \
  "$ask_median" "50 ms silence + start-up $(printf '%.1f' "$start_ms") ms" "<= 55.5"
printf 'FIGURE\tREADME portsend/portrecv loop\t%.1f\treq/s\t%s\t%s\n' \
  "$loop_rate" "-" "-"
