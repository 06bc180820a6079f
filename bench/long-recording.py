#!/usr/bin/env python3
"""Long recordings: time and peak memory against the number of frames.

Makes SpinePhantomFreehand's 21 frames repeated N times (the same poses, the
timestamps rising on by the recording's length each time: 210, 1,050 and
2,100 frames by default, 820 x 616 pixels), and runs each step a user runs
on it as a whole `talvoren` process: the import (`US.FreehandUSFileIo` to a
`.tvf`), `talvoren info`, the compounding in modes 0, 1 and 8 at 0.5 mm, the
registration in mode 2 (`reg2`: the local rigid pass of
`US.UltrasoundRegistration` at 2 mm; it takes a CT or MR volume, which the
spine recording has not, so the phantom's recording of as many frames,
128 pixels wide, against its CT moved by 4 mm) and opening the sweep in `talvoren gui` and scrolling up to 500 of
its frames (`gui`, through bench/gui-scroll.py on a virtual X server; its
wall and CPU columns are those of opening, the scrolling follows the line).
The commands that need few frames: `talvoren view` of the sweep (one frame,
`view`), `talvoren list` with the sweep (no pixels, `list`) and the import
keeping every tenth frame (`skip=9`, `skip`).
Prints one line per step and size: wall seconds, CPU seconds and peak
resident MiB (the kernel's count for that process), the MiB of the frames
the step uses, the volume's, the ratio of the peak above the fixed part to
those (1.00: the run grows by its frames and volume once) and whether the
peak stays within frames + volume + 32 MiB above what the program holds
before any frame (its libraries, Qt and the OpenGL driver: about 90-110 MiB
in the release build). That fixed part is measured by the same step on the
recording itself (21 frames, `--repeats 1`, run first unless left out) as
its peak less its frames and volume, and printed as "fixed MiB"; without it
the bound is judged on the whole peak.

    bench/long-recording.py [--host build/release/bin/talvoren]
        [--repeats 1 10 50 100] [--steps import skip info view list 0 1 8 reg2 gui] [--keep DIR]

With sizes of which one is twice another (`--repeats 100 200`: 2,100 and
4,200 frames), each compounding mode's time at the larger against the
smaller follows as a ratio (linear: 2.00).

Needs the sample data (TALVOREN_SAMPLE_DATA, else ../shared/data beside the
checkout) and about 2.2 GB of disk per 2,100 frames (recording and sweep).
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT = 820, 616
# The recording's Image->Probe calibration (its configuration file): pixel
# (i, j) as (i, j, 0) into the probe sensor's millimetres.
PIXEL_TO_PROBE = [[-0.00157821, 0.0785919, -0.00803285, 15.3978],
                  [-0.0839128, 0.00372697, 0.0153803, 49.5705],
                  [0.0159024, 0.00714276, 0.0803604, -8.63446]]


def sample_file(name="SpinePhantomFreehand.igs.mha"):
    folder = os.environ.get("TALVOREN_SAMPLE_DATA") or os.path.join(ROOT, "..", "shared", "data")
    return os.path.join(folder, "tracked-us", name)


def write_repeated(source, target, repeats):
    """The recording with its frames `repeats` times over, uncompressed."""
    data = open(source, "rb").read()
    marker = b"ElementDataFile = LOCAL\n"
    cut = data.index(marker)
    fields, lines, frames = {}, [], {}
    for line in data[:cut].decode().splitlines():
        if " = " not in line:
            continue
        key, value = line.split(" = ", 1)
        value = value.rstrip()
        fields[key] = value
        m = re.match(r"Seq_Frame(\d+)_(.*)", key)
        if m:
            frames.setdefault(int(m.group(1)), []).append((m.group(2), value))
        else:
            lines.append((key, value))
    w, h, n = (int(v) for v in fields["DimSize"].split())
    body = data[cut + len(marker):]
    pixels = zlib.decompress(body) if fields.get("CompressedData") == "True" else body[:w * h * n]
    assert len(pixels) == w * h * n
    stamp = lambda i: float(dict(frames[i])["Timestamp"])
    period = (stamp(n - 1) - stamp(0)) * n / (n - 1)
    with open(target, "wb") as out:
        for key, value in lines:
            if key == "CompressedDataSize":
                continue
            if key == "CompressedData":
                value = "False"
            elif key == "DimSize":
                value = f"{w} {h} {n * repeats}"
            out.write(f"{key} = {value}\n".encode())
        for copy in range(repeats):
            for i in range(n):
                for key, value in frames[i]:
                    if key == "Timestamp":
                        value = f"{float(value) + copy * period:.6f}"
                    out.write(f"Seq_Frame{copy * n + i:04d}_{key} = {value}\n".encode())
        out.write(marker)
        for _ in range(repeats):
            out.write(pixels)
    return n * repeats


def calibration_settings():
    """The calibration for image coordinates (millimetres about the frame centre)."""
    p = PIXEL_TO_PROBE
    col = lambda k: [p[r][k] for r in range(3)]
    norm = lambda v: sum(x * x for x in v) ** 0.5
    px, py = norm(col(0)), norm(col(1))
    c = [[0.0] * 4 for _ in range(4)]
    c[3][3] = 1.0
    for r in range(3):
        c[r][0] = p[r][0] / px
        c[r][1] = p[r][1] / py
        c[r][2] = p[r][2] / norm(col(2))
        c[r][3] = p[r][0] * 0.5 * (WIDTH - 1) + p[r][1] * 0.5 * (HEIGHT - 1) + p[r][3]
    values = " ".join(f"{c[r][k]:.10g}" for r in range(4) for k in range(4))
    return ["--set", f"calibration={values}", "--set", f"sizeX={WIDTH * px:.10g}", "--set", f"sizeY={HEIGHT * py:.10g}"]


def run(arguments):
    """Wall and CPU seconds and peak MiB of one process."""
    start = time.monotonic()
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    return code, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, errors


def register(host, folder, frames):
    """The registration in mode 2 on the phantom's recording of `frames` frames.

    The registration takes a CT or MR volume, and the spine recording has none:
    the phantom's recording (128 pixels wide) and its CT, moved 4 mm, stand
    in. Its frames are generated and imported first (not timed).
    """
    phantom = os.path.join(os.path.dirname(host), "talvoren-phantom")
    scan = os.path.join(folder, f"phantom-{frames}")
    sweep = os.path.join(scan, "sweep.tvf")
    if not os.path.exists(sweep):
        for command in ([phantom, "generate", scan, "--frames", str(frames), "--frame-width", "128", "--ct-offset", "4 -3 0 0 0 0"],
                        [host, "run", "US.FreehandUSFileIo", "--config", os.path.join(scan, "import.xml"), "--set",
                         f"location={os.path.join(scan, 'recording.mha')}", "-o", sweep]):
            made = subprocess.run(command, capture_output=True, text=True)
            if made.returncode != 0:
                return f"failed: {made.stderr.strip()[-300:]}"
    outputs = [os.path.join(scan, "registered.tvf"), os.path.join(scan, "registered.mha")]
    code, wall, cpu, peak, errors = run([host, "run", "US.UltrasoundRegistration", sweep, os.path.join(scan, "ct.mha"),
                                         "--set", "transformationMode=2", "--set", "targetVolumeSpacing=2",
                                         "-o", outputs[0], "-o", outputs[1]])
    for written in outputs:
        if os.path.exists(written):
            os.remove(written)
    if code != 0:
        return f"failed: {errors.strip()[-300:]}"
    mib = os.path.getsize(os.path.join(scan, "recording.mha")) / 2**20    # the recording, nearly all frames
    return f"{wall:8.2f} {cpu:8.2f} {peak:9.0f} {mib:10.0f}   (the phantom's {frames} frames against its CT)"


def volume_mib(path):
    """The pixel bytes of a MetaImage volume, from its header."""
    header = {}
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode(errors="replace").strip()
            if " = " in line:
                key, value = line.split(" = ", 1)
                header[key] = value
            if line.startswith("ElementDataFile"):
                break
    dims = [int(v) for v in header.get("DimSize", "0").split()]
    size = {"MET_UCHAR": 1, "MET_CHAR": 1, "MET_USHORT": 2, "MET_SHORT": 2, "MET_FLOAT": 4}.get(header.get("ElementType"), 1)
    total = size * int(header.get("ElementNumberOfChannels", "1"))
    for d in dims:
        total *= d
    return total / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "bin", "talvoren"))
    parser.add_argument("--repeats", type=int, nargs="+", default=[1, 10, 50, 100])
    parser.add_argument("--steps", nargs="+", default=["import", "skip", "info", "view", "list", "0", "1", "8", "reg2", "gui"])
    parser.add_argument("--keep", help="folder for the recordings and sweeps (kept); default a temporary one")
    options = parser.parse_args()
    source = sample_file()
    if not os.path.exists(source):
        sys.exit(f"long-recording: {source} is missing (set TALVOREN_SAMPLE_DATA)")
    folder = options.keep or tempfile.mkdtemp(prefix="talvoren-long-")
    os.makedirs(folder, exist_ok=True)
    print(f"load {open('/proc/loadavg').read().split()[:3]}, host {options.host}")
    print(f"{'frames':>6}  {'step':<8} {'wall s':>8} {'CPU s':>8} {'peak MiB':>9} {'frames MiB':>10} {'volume MiB':>10} {'fixed MiB':>9} "
          f"{'ratio':>6}  within")
    fixed = {}
    times = {}    # (step, frames): (wall, CPU) of the compounding runs

    def bound(step, frames, frames_mib, peak, vol):
        """The fixed part's column, the peak above it against the data, and whether it stays within the bound."""
        if frames <= 21:
            fixed[step] = max(0.0, peak - frames_mib - vol)
        part = fixed.get(step, 0.0)
        data = frames_mib + vol
        ratio = f"{(peak - part) / data:6.2f}" if data > 0 else f"{'-':>6}"
        return f"{part:9.0f} {ratio}  {'yes' if peak <= part + data + 32 else 'NO'}"
    try:
        for repeats in options.repeats:
            recording = os.path.join(folder, f"spine-x{repeats}.igs.mha")
            sweep = os.path.join(folder, f"spine-x{repeats}.tvf")
            frames = write_repeated(source, recording, repeats)
            frames_mib = frames * WIDTH * HEIGHT / 2**20
            if not os.path.exists(sweep) or "import" in options.steps:
                code, wall, cpu, peak, errors = run([options.host, "run", "US.FreehandUSFileIo", "--set", f"location={recording}"] +
                                                    calibration_settings() + ["-o", sweep])
                if code != 0:
                    sys.exit(f"long-recording: the import failed: {errors[-2000:]}")
                if "import" in options.steps:
                    print(f"{frames:6d}  {'import':<8} {wall:8.2f} {cpu:8.2f} {peak:9.0f} {frames_mib:10.0f} {'':>10} "
                          f"{bound('import', frames, frames_mib, peak, 0.0)}", flush=True)
            if "skip" in options.steps:
                # Every tenth frame kept: only those are read.
                kept = os.path.join(folder, f"spine-x{repeats}-skip.tvf")
                code, wall, cpu, peak, errors = run([options.host, "run", "US.FreehandUSFileIo", "--set", f"location={recording}", "--set",
                                                     "skip=9"] + calibration_settings() + ["-o", kept])
                kept_mib = ((frames + 9) // 10) * WIDTH * HEIGHT / 2**20
                if os.path.exists(kept):
                    os.remove(kept)
                print(f"{frames:6d}  {'skip':<8} " + (f"failed: {errors.strip()[-300:]}" if code else
                      f"{wall:8.2f} {cpu:8.2f} {peak:9.0f} {kept_mib:10.0f} {'':>10} {bound('skip', frames, kept_mib, peak, 0.0)}"), flush=True)
            os.remove(recording)
            for step in options.steps:
                if step == "import":
                    continue
                if step == "info":
                    code, wall, cpu, peak, errors = run([options.host, "info", sweep])
                    print(f"{frames:6d}  {'info':<8} {wall:8.2f} {cpu:8.2f} {peak:9.0f} {frames_mib:10.0f} {'':>10}  "
                          f"{'failed: ' + errors.strip()[-200:] if code else ''}", flush=True)
                    continue
                if step in ("view", "list"):
                    picture = os.path.join(folder, "view.png")
                    command = [options.host, "view", sweep, "-o", picture] if step == "view" else [options.host, "list", sweep]
                    code, wall, cpu, peak, errors = run(command)
                    if os.path.exists(picture):
                        os.remove(picture)
                    used = WIDTH * HEIGHT / 2**20 if step == "view" else 0.0    # the focus frame, or no pixels
                    print(f"{frames:6d}  {step:<8} " + (f"failed: {errors.strip()[-300:]}" if code else
                          f"{wall:8.2f} {cpu:8.2f} {peak:9.0f} {used:10.1f} {'':>10} {bound(step, 21 if frames <= 21 else frames, used, peak, 0.0)}"),
                          flush=True)
                    continue
                if step == "gui":
                    scrolled = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "gui-scroll.py"), sweep, "--host",
                                               options.host, "--steps", str(min(frames - 1, 500))],
                                              capture_output=True, text=True)
                    said = (scrolled.stdout or scrolled.stderr).strip()
                    found = re.search(r"open ([0-9.]+) s wall ([0-9.]+) s CPU.*peak ([0-9]+) MiB", said)
                    if scrolled.returncode != 0 or not found:
                        print(f"{frames:6d}  {'gui':<8} failed: {said[-300:]}", flush=True)
                        continue
                    wall, cpu, peak = float(found.group(1)), float(found.group(2)), float(found.group(3))
                    print(f"{frames:6d}  {'gui':<8} {wall:8.2f} {cpu:8.2f} {peak:9.0f} {frames_mib:10.0f} {'':>10} "
                          f"{bound('gui', frames, frames_mib, peak, 0.0)}  ({said})", flush=True)
                    continue
                if step == "reg2":
                    print(f"{frames:6d}  {'reg2':<8} {register(options.host, folder, frames)}", flush=True)
                    continue
                volume = os.path.join(folder, f"volume-{step}.mha")
                code, wall, cpu, peak, errors = run([options.host, "run", "US.GlSweepCompounding", "--set", f"mode={step}", "--set",
                                                     "spacing=0.5", sweep, "-o", volume])
                if code != 0:
                    print(f"{frames:6d}  {'mode ' + step:<8} failed: {errors.strip()[-300:]}", flush=True)
                    continue
                times[(step, frames)] = (wall, cpu)
                vol = volume_mib(volume)
                os.remove(volume)
                print(f"{frames:6d}  {'mode ' + step:<8} {wall:8.2f} {cpu:8.2f} {peak:9.0f} {frames_mib:10.0f} {vol:10.1f} "
                      f"{bound(step, frames, frames_mib, peak, vol)}", flush=True)
            if not options.keep:
                os.remove(sweep)
        # Twice the frames should take twice the time: the ratio of each
        # compounding run to the one of half its frames (linear: 2.0).
        for (step, frames), (wall, cpu) in sorted(times.items()):
            if frames % 2 == 0 and (step, frames // 2) in times:
                half_wall, half_cpu = times[(step, frames // 2)]
                print(f"mode {step}: {frames} against {frames // 2} frames takes {wall / half_wall:.2f} x the wall time, "
                      f"{cpu / half_cpu:.2f} x the CPU time (linear: 2.00)", flush=True)
    finally:
        if not options.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
