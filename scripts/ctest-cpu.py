#!/usr/bin/env python3
"""User and system CPU-seconds of every ctest entry of a build.

Runs each entry as ctest would (its command, environment and working
folder, with CI's variables), under /usr/bin/time, several side by side,
the costly ones first, and prints a table: per entry the wall, user and
system seconds, page faults and context switches, and the sums. ctest
itself reports only wall times, and those stretch with the machine's load;
CPU-seconds say what an entry costs on a machine of two cores.

  scripts/ctest-cpu.py [-B build/asan] [-j 3] [-R regex] [-E regex]
                       [--top 30] [--tsv file] [--logs folder]

Pin it as the CI run would be, e.g. `taskset -c 2-7 scripts/ctest-cpu.py -j 3`.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import signal
import time

CI_VARIABLES = {
    "CI": "true",
    "TALVOREN_REQUIRE_GL": "1",
    "TALVOREN_REQUIRE_OPENCL": "1",
    "TALVOREN_REQUIRE_SAMPLE_DATA": "1",
}
FIELDS = ["wall", "user", "system", "max_rss_kb", "minor_faults", "major_faults", "voluntary_switches", "involuntary_switches"]


def entries(build, include, exclude):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True).stdout
    result = []
    for test in json.loads(out)["tests"]:
        if "command" not in test:
            continue
        if include and not re.search(include, test["name"]):
            continue
        if exclude and re.search(exclude, test["name"]):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        result.append((test["name"], test["command"], properties))
    # ctest's own order on a fresh build: the costly entries first.
    result.sort(key=lambda e: -float(e[2].get("COST", 0)))
    return result


def run(entry, logs):
    name, command, properties = entry
    env = dict(os.environ)
    for key, value in CI_VARIABLES.items():
        env.setdefault(key, value)
    for assignment in properties.get("ENVIRONMENT", []):
        key, _, value = assignment.partition("=")
        env[key] = value
    cwd = properties.get("WORKING_DIRECTORY", os.getcwd())
    timeout = float(properties.get("TIMEOUT", 1500))
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as times:
        log_path = os.path.join(logs, name.replace("/", "_") + ".log")
        with open(log_path, "w") as log:
            # A session of its own, so that a timeout ends the entry's whole
            # process group and nothing else.
            proc = subprocess.Popen(["/usr/bin/time", "-f", "%e %U %S %M %R %F %w %c", "-o", times.name] + command,
                                    cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                code = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                code = "timeout"
        figures = times.read().strip().splitlines()
    values = dict(zip(FIELDS, (float(v) for v in figures[-1].split()))) if figures else {f: 0.0 for f in FIELDS}
    with open(log_path, errors="replace") as log:
        output = log.read()
    passed = code == 0
    if "PASS_REGULAR_EXPRESSION" in properties:
        passed = code != "timeout" and any(re.search(p, output) for p in properties["PASS_REGULAR_EXPRESSION"])
    if properties.get("WILL_FAIL") in (True, "ON", "TRUE", "1"):
        passed = not passed
    status = "passed" if passed else f"FAILED ({code})"
    if passed and any(re.search(p, output) for p in properties.get("SKIP_REGULAR_EXPRESSION", [])):
        status = "skipped"
    return name, status, values


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-B", "--build", default="build/asan")
    parser.add_argument("-j", "--jobs", type=int, default=3)
    parser.add_argument("-R", "--include")
    parser.add_argument("-E", "--exclude")
    parser.add_argument("--top", type=int, default=30)
    parser.add_argument("--tsv", help="every entry's figures, tab-separated")
    parser.add_argument("--logs", help="folder for each entry's output (default: a temporary one)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    todo = entries(build, args.include, args.exclude)
    logs = args.logs or tempfile.mkdtemp(prefix="ctest-cpu-")
    os.makedirs(logs, exist_ok=True)
    print(f"{len(todo)} entries, {args.jobs} at a time, logs in {logs}", file=sys.stderr)
    results = []
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run, e, logs) for e in todo]
        for future in concurrent.futures.as_completed(futures):
            name, status, values = future.result()
            results.append((name, status, values))
            print(f"[{len(results)}/{len(todo)}] {name}: {status}, {values['wall']:.1f} s wall, "
                  f"{values['user']:.1f} + {values['system']:.1f} CPU-s", file=sys.stderr, flush=True)
    wall = time.monotonic() - start

    if args.tsv:
        with open(args.tsv, "w") as out:
            out.write("\t".join(["entry", "status"] + FIELDS) + "\n")
            for name, status, values in sorted(results, key=lambda r: -(r[2]["user"] + r[2]["system"])):
                out.write("\t".join([name, status] + [f"{values[f]:g}" for f in FIELDS]) + "\n")

    results.sort(key=lambda r: -(r[2]["user"] + r[2]["system"]))
    total_user = sum(r[2]["user"] for r in results)
    total_system = sum(r[2]["system"] for r in results)
    print("| entry | CPU-s (user + system) | system share | wall s | minor faults (k) | context switches (k) |")
    print("| --- | --- | --- | --- | --- | --- |")
    for name, status, v in results[:args.top]:
        cpu = v["user"] + v["system"]
        share = 100 * v["system"] / cpu if cpu else 0
        switches = (v["voluntary_switches"] + v["involuntary_switches"]) / 1000
        mark = "" if status in ("passed", "skipped") else f" **{status}**"
        print(f"| `{name}`{mark} | {cpu:,.0f} ({v['user']:,.0f} + {v['system']:,.0f}) | {share:.0f} % | "
              f"{v['wall']:,.0f} | {v['minor_faults'] / 1000:,.0f} | {switches:,.0f} |")
    rest = results[args.top:]
    if rest:
        user = sum(r[2]["user"] for r in rest)
        system = sum(r[2]["system"] for r in rest)
        print(f"| the other {len(rest)} entries | {user + system:,.0f} ({user:,.0f} + {system:,.0f}) | "
              f"{100 * system / max(user + system, 1e-9):.0f} % | | | |")
    print(f"| **all {len(results)} entries** | **{total_user + total_system:,.0f} ({total_user:,.0f} + {total_system:,.0f})** | "
          f"{100 * total_system / max(total_user + total_system, 1e-9):.0f} % | {wall:,.0f} (the run) | | |")
    failed = [r[0] for r in results if r[1] not in ("passed", "skipped")]
    for name in failed:
        print(f"failed: {name}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
