#!/usr/bin/env python3
"""Registration and calibration on one core against every core, in one run.

Runs the guides' commands as whole `talvoren` processes, each first on one
core (`OMP_NUM_THREADS=1`, pinned to one core so that the software
rasteriser's threads share it too: the last core it may use, or
`--one-core`; the first often takes the machine's interrupts, and on a
virtual machine a run pinned there took up to a third longer than on
another) and then on every core the
process may use (its affinity; `--cores` gives a `taskset` list), alternating for
`--rounds` rounds and keeping the least wall time of each. Prints per
command the wall and CPU seconds of both, the one-thread / all-thread ratio
of wall time, and whether the files written are the same byte for byte.

  reg3     US.UltrasoundRegistration, transformationMode=3 at 3 mm on 20 frames
           128 pixels wide (docs/guide/registration.md)
  reg2     US.UltrasoundRegistration, transformationMode=2 at 2 mm on the
           phantom's 40 frames 128 pixels wide, the CT moved by 4 mm
  reg2-1mm the same at the default 1 mm
  s2v      US.SliceToVolumeRegistration on 60 frames, every frame on the CPU's
           cores (singleFrame=false, framesOnCPU on)
  s2v-160  the same on the phantom's default recording (160 frames at the
           probe's pixels, the CT moved by 3, -3 and 2 mm), the guide's
           all-frames command (docs/guide/registration.md)
  calib    US.UltrasoundCalibration, maxFrames=20, two crossing sweeps of 60
           frames (docs/guide/image-calibration.md)
  cones    US.UltrasoundConeCalibration on three sweeps of 90 frames
           (docs/guide/cone-calibration.md; needs the models, --models)

The data are made with `talvoren-phantom` beside the host and imported first
(not timed).

    bench/cores.py [--host build/release/bin/talvoren] [--steps reg3 reg2 ...]
        [--rounds 1] [--cores 0-7] [--one-core 7] [--keep DIR] [--models DIR]
"""
import argparse
import filecmp
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def allowed_cores(cores):
    """The cores a process may use, under `taskset -c cores` when given."""
    return subprocess.run((["taskset", "-c", cores] if cores else []) +
                          ["python3", "-c", "import os; print(' '.join(map(str, sorted(os.sched_getaffinity(0)))))"],
                          capture_output=True, text=True).stdout.split()


def one_core(allowed, chosen):
    """The core the one-thread runs are pinned to: `chosen`, or the last of those allowed."""
    if chosen is None:
        return allowed[-1]
    if str(chosen) not in allowed:
        raise SystemExit(f"cores.py: --one-core {chosen} is not among the cores allowed ({' '.join(allowed)})")
    return str(chosen)


def run(command, threads, pin, cwd):
    """Wall and CPU seconds of one run; raises with its messages on failure."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    # In a session of its own, as a program started from a terminal: with the
    # scheduler's automatic groups a command left in the caller's session
    # would share its share of the cores with whatever else runs there.
    done = subprocess.run((["taskset", "-c", pin] if pin else []) + command, cwd=cwd, env=env, capture_output=True, text=True,
                          start_new_session=True)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: status {done.returncode}: {done.stderr.strip()[-400:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def prepare(host, folder, step, models):
    """Makes the step's inputs (once) and returns its command and output files."""
    phantom = os.path.join(os.path.dirname(host), "talvoren-phantom")

    def once(marker, commands):
        if os.path.exists(os.path.join(folder, marker)):
            return
        for command in commands:
            done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()[-400:]}")

    def imported(name, generate, extra=()):
        once(f"{name}.tvf", [[phantom, "generate", name] + generate,
                             [host, "run", "US.FreehandUSFileIo", "--config", f"{name}/import.xml", "--set",
                              f"location={name}/recording.mha", *extra, "-o", f"{name}.tvf"]])

    if step == "reg3":
        imported("scan20", ["--frames", "20", "--frame-width", "128", "--ct-offset", "4 -3 0 0 0 0"])
        return ([host, "run", "US.UltrasoundRegistration", "scan20.tvf", "scan20/ct.mha", "--set", "transformationMode=3", "--set",
                 "targetVolumeSpacing=3", "-o", "OUT/sweep.tvf", "-o", "OUT/ct.tvf"], ["sweep.tvf", "ct.tvf"])
    if step in ("reg2", "reg2-1mm"):
        imported("scan40", ["--frames", "40", "--frame-width", "128", "--ct-offset", "4 -3 0 0 0 0"])
        spacing = "2" if step == "reg2" else "1"
        return ([host, "run", "US.UltrasoundRegistration", "scan40.tvf", "scan40/ct.mha", "--set", "transformationMode=2", "--set",
                 f"targetVolumeSpacing={spacing}", "-o", "OUT/sweep.tvf", "-o", "OUT/ct.tvf"], ["sweep.tvf", "ct.tvf"])
    if step == "s2v":
        imported("scan60", ["--frames", "60", "--frame-width", "128", "--ct-offset", "3 -3 2 0 0 0"])
        return ([host, "run", "US.SliceToVolumeRegistration", "scan60.tvf", "scan60/ct.mha", "--set", "singleFrame=false", "-o",
                 "OUT/sweep.tvf", "-o", "OUT/ct.tvf"], ["sweep.tvf", "ct.tvf"])
    if step == "s2v-160":
        imported("scan160", ["--ct-offset", "3 -3 2 0 0 0"])
        return ([host, "run", "US.SliceToVolumeRegistration", "scan160.tvf", "scan160/ct.mha", "--set", "singleFrame=false", "-o",
                 "OUT/sweep.tvf", "-o", "OUT/ct.tvf"], ["sweep.tvf", "ct.tvf"])
    if step == "calib":
        for name, path in (("along", "along"), ("across", "across")):
            imported(name, ["--frames", "60", "--path", path, "--tilt", "15", "--frame-width", "128", "--calibration", "3,-58,20,87,2,-176"],
                     ["--set", "calibration=5 -60 21.5 89 0.5 -174"])
        return ([host, "run", "US.UltrasoundCalibration", "--set", "maxFrames=20", "along.tvf", "across.tvf", "-o", "OUT/along.tvf", "-o",
                 "OUT/across.tvf"], ["along.tvf", "across.tvf"])
    if step == "cones":
        if not models:
            raise RuntimeError("needs --models (the folder `talvoren-models cones` writes)")
        once("s2.tvf", [[phantom, "cones", "cones", "--sweeps", "3", "--seed", "7", "--frames", "90", "--frame-width", "224", "--calibration",
                         "5,-55,12,85,3,-170"]] +
             [[host, "run", "US.FreehandUSFileIo", "--config", "cones/import.xml", "--set", f"location=cones/sweep{i}.mha", "--set",
               "calibration=8 -57 14.5 88 1 -167.5", "-o", f"s{i}.tvf"] for i in range(3)])
        return ([host, "run", "US.UltrasoundConeCalibration", "s0.tvf", "s1.tvf", "s2.tvf", "--set",
                 f"modelPath={os.path.join(models, 'ConesCalibration-ONNX.yaml')}", "-o", "OUT/c0.tvf", "-o", "OUT/c1.tvf", "-o",
                 "OUT/c2.tvf"], ["c0.tvf", "c1.tvf", "c2.tvf"])
    raise RuntimeError(f"unknown step {step}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "bin", "talvoren"))
    parser.add_argument("--steps", nargs="+", default=["reg3", "reg2", "reg2-1mm", "s2v", "s2v-160", "calib", "cones"])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--cores", help="taskset list both runs are pinned to")
    parser.add_argument("--one-core", type=int, help="the core of the one-thread runs (default: the last allowed)")
    parser.add_argument("--keep", help="folder for the data (kept); default a temporary one")
    parser.add_argument("--models", help="folder of the cone calibration's model")
    options = parser.parse_args()
    host = os.path.abspath(options.host)
    folder = os.path.abspath(options.keep) if options.keep else tempfile.mkdtemp(prefix="talvoren-cores-")
    os.makedirs(folder, exist_ok=True)
    allowed = allowed_cores(options.cores)
    cores = str(len(allowed))
    single = one_core(allowed, options.one_core)
    print(f"load {' '.join(open('/proc/loadavg').read().split()[:3])}, {cores} cores, one-thread runs on core {single}, host {host}")
    print(f"{'step':<9} {'1 core s':>10} {'CPU s':>8} {cores + ' cores s':>11} {'CPU s':>8} {'ratio':>6}  same files")
    for step in options.steps:
        try:
            command, outputs = prepare(host, folder, step, options.models)
            best = {}
            for _ in range(options.rounds):
                for threads in (1, None):
                    out = os.path.join(folder, f"out-{step}-{threads or 'all'}")
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    wall, cpu = run([a.replace("OUT", out) for a in command], threads, single if threads else options.cores, folder)
                    if threads not in best or wall < best[threads][0]:
                        best[threads] = (wall, cpu)
            same = all(
                filecmp.cmp(os.path.join(folder, f"out-{step}-1", f), os.path.join(folder, f"out-{step}-all", f), shallow=False)
                for f in outputs)
            (w1, c1), (wn, cn) = best[1], best[None]
            print(f"{step:<9} {w1:10.2f} {c1:8.2f} {wn:11.2f} {cn:8.2f} {w1 / wn:6.2f}  {'yes' if same else 'NO'}", flush=True)
        except RuntimeError as e:
            print(f"{step:<9} failed: {e}", flush=True)
    if not options.keep:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
