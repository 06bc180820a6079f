#!/usr/bin/env bash
# Runs a command idle and again with one busy process per core, and prints
# how much longer it took on the busy machine.
#
#   scripts/busy-ratio.sh [-n busy] [-s] [-r rounds] [-c cores] -- command [args...]
#
# A Google Benchmark program (any command whose first word ends in a name
# starting with bench_) is timed per benchmark from its own report, real
# time; any other command by its wall time. Idle and busy runs alternate
# for `rounds` rounds (default 2) and the least of each is compared, so that
# load others put on the machine meanwhile counts against both alike.
# -n busy: processes kept busy beside the busy runs (default: one per core the
#    command may use): shell loops this script starts and stops, together
#    one program in a session of its own, as `stress-ng --cpu N` started from
#    a terminal is. A command whose threads fill the cores then gets half of
#    them: about twice its idle time is its fair share.
# -s: each busy loop a program in a session of its own instead. With the
#    scheduler's automatic groups (/proc/sys/kernel/sched_autogroup_enabled)
#    every session gets an equal share, so a command of n threads on n cores
#    beside n such programs gets a (n + 1)-th of them: n + 1 times its idle
#    time is then its fair share, whatever the command does.
# -c cores: pin the command and the busy processes to these cores
#    (taskset list, e.g. 2-5); the default is every core of the affinity.
# The command, too, runs in a session of its own, as a program a user starts
# from a terminal would: with the automatic groups a session's share of the
# cores is split among all its runnable processes, so a command left in the
# caller's session (a build or an agent running beside it in that session)
# would get a sliver of its core and measure that instead.
set -euo pipefail

rounds=2
busy=""
cores=""
group=1
while getopts "n:r:c:sh" option; do
	case "$option" in
		n) busy="$OPTARG" ;;
		r) rounds="$OPTARG" ;;
		c) cores="$OPTARG" ;;
		s) group=0 ;;
		h | *)
			sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'
			[ "$option" = h ] && exit 0 || exit 2
			;;
	esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then
	echo "busy-ratio: no command given (see -h)" >&2
	exit 2
fi
pin=()
if [ -n "$cores" ]; then
	pin=(taskset -c "$cores")
fi
if [ -z "$busy" ]; then
	busy=$("${pin[@]}" nproc)
fi

work=$(mktemp -d)
pids=()
stop_busy() {
	for pid in "${pids[@]}"; do
		# A group's loops are its session leader's children: the whole
		# process group goes.
		if [ "$group" = 1 ]; then
			kill -- "-$pid" 2>/dev/null || true
		else
			kill "$pid" 2>/dev/null || true
		fi
	done
	for pid in "${pids[@]}"; do
		wait "$pid" 2>/dev/null || true
	done
	pids=()
}
trap 'stop_busy; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

start_busy() {
	# Never in this script's session: with the scheduler's automatic groups
	# each session gets its own share of the cores, and loops in this
	# script's session would divide the command's share among themselves.
	if [ "$group" = 1 ]; then
		"${pin[@]}" setsid bash -c 'for ((i = 0; i < $1; ++i)); do (while :; do :; done) & done; wait' busy "$busy" &
		pids+=($!)
		sleep 0.5
		return
	fi
	for ((i = 0; i < busy; ++i)); do
		"${pin[@]}" setsid bash -c 'while :; do :; done' &
		pids+=($!)
	done
	sleep 0.5    # until every loop runs
}

benchmark=0
case "$(basename "$1")" in
	bench_*) benchmark=1 ;;
esac

# One run; its figures, "name seconds" a line, into $2.
run_once() {
	local label=$1 out=$2
	if [ "$benchmark" = 1 ]; then
		"${pin[@]}" setsid --wait "${@:3}" --benchmark_format=console --benchmark_out="$work/$label.json" --benchmark_out_format=json \
			>/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
		python3 - "$work/$label.json" >"$out" <<'EOF'
import json, sys
units = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration":
        continue
    print(b["name"].replace(" ", "_"), b["real_time"] * units[b.get("time_unit", "ns")])
EOF
	else
		local t0 t1
		t0=$(date +%s.%N)
		"${pin[@]}" setsid --wait "${@:3}" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
		t1=$(date +%s.%N)
		python3 -c "import sys; print('command', float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1" >"$out"
	fi
}

for ((round = 1; round <= rounds; ++round)); do
	run_once idle "$work/idle.$round" "$@"
	start_busy
	run_once busy "$work/busy.$round" "$@" || { stop_busy; exit 1; }
	stop_busy
done

echo "load before the last run: $(cut -d' ' -f1-3 /proc/loadavg); busy processes: $busy ($([ "$group" = 1 ] && echo "one program" || echo "each a program of its own")); rounds: $rounds"
python3 - "$work" "$rounds" <<'EOF'
import sys
folder, rounds = sys.argv[1], int(sys.argv[2])
def least(kind):
    best = {}
    order = []
    for r in range(1, rounds + 1):
        for line in open(f"{folder}/{kind}.{r}"):
            name, seconds = line.split()
            if name not in best:
                order.append(name)
            best[name] = min(best.get(name, float("inf")), float(seconds))
    return best, order
idle, order = least("idle")
busy, _ = least("busy")
width = max(len(n) for n in order)
print(f"{'':{width}}  {'idle s':>10}  {'busy s':>10}  ratio")
worst = 0.0
for name in order:
    ratio = busy[name] / idle[name] if idle[name] > 0 else float("inf")
    worst = max(worst, ratio)
    print(f"{name:{width}}  {idle[name]:10.4f}  {busy[name]:10.4f}  {ratio:5.2f}")
print(f"largest ratio {worst:.2f}")
EOF
