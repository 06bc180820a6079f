#!/usr/bin/env python3
"""Opening a sweep in `talvoren gui` and scrolling its frames, timed.

Starts a virtual X server (Xvfb), opens FILE in `talvoren gui` on it, waits
until the window is drawn and the process rests, then turns the mouse wheel
over the 2D view STEPS times (a frame per notch, towards the user: the next
frame, as a user scrolls through a recording) and waits until the process
rests again; a view that shows the same pixels after the wheel turned
scrolled nothing, and the run fails saying so. Prints the seconds to
open (wall and CPU), the wall and CPU seconds of the scrolling, CPU
milliseconds per frame, and the process's peak resident MiB. With
`--save-as` it then saves the recording as a user does (File > Save As,
the name the dialog offers: the recording's name in a folder of its own)
and prints the seconds and the peak while it wrote, against the peak before.
With `--one-at-a-time` each notch waits until the window has drawn the one
before, as a user stepping through a recording frame by frame: then every
notch is a drawing of its own, where a quick turn of the wheel shares them.

    bench/gui-scroll.py FILE [--host build/release/bin/talvoren] [--steps 200] [--profile perf.data] [--save-as]
        [--one-at-a-time]

Needs Xvfb and libXtst (the X server's test extension fakes the wheel).
"""
import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_until_rest(pid, quiet=2.0, limit=600.0, poll=0.25):
    """Until the process has used under 2 % of a core for `quiet` seconds;
    the seconds until it last worked (to within `poll`)."""
    start = time.monotonic()
    last, since = cpu_seconds(pid), time.monotonic()
    while time.monotonic() - start < limit:
        time.sleep(poll)
        now = cpu_seconds(pid)
        # The clock ticks of /proc count CPU time in steps of 10 ms.
        if now - last > max(0.02 * poll, 0.5 / TICKS):
            since = time.monotonic()
        last = now
        if time.monotonic() - since >= quiet:
            return time.monotonic() - start - quiet
    sys.exit("gui-scroll: the application did not come to rest")


def peak_mib(pid):
    """The process's peak resident MiB so far."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def click(x11, xtst, display, x, y):
    """A click of the left button at a place on the screen."""
    xtst.XTestFakeMotionEvent(display, 0, x, y, 0)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XFlush(display)


def press(x11, xtst, display, keys):
    """Presses the keys together (X key symbol names), then lets them go."""
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(k.encode())) for k in keys]
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XFlush(display)


def view_pixels(x11, display):
    """A grid of the screen's pixels about the 2D view (where the wheel turns)."""
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                              ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    left, top, width, height = 250, 60, 240, 240
    image = x11.XGetImage(display, x11.XDefaultRootWindow(display), left, top, width, height, 0xFFFFFFFF, 2)    # ZPixmap
    if not image:
        return None
    pixels = tuple(x11.XGetPixel(image, x, y) for y in range(0, height, 4) for x in range(0, width, 4))
    x11.XFree(ctypes.c_void_p(image))
    return pixels


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("file")
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "bin", "talvoren"))
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--display", default=":97")
    parser.add_argument("--profile", help="record the scrolling with `perf record -g` into this file")
    parser.add_argument("--save-as", action="store_true", help="then save the recording with File > Save As")
    parser.add_argument("--one-at-a-time", action="store_true", help="each notch after the window drew the one before")
    options = parser.parse_args()

    server = subprocess.Popen(["Xvfb", options.display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        display = None
        for _ in range(100):
            display = x11.XOpenDisplay(options.display.encode())
            if display:
                break
            time.sleep(0.1)
        if not display:
            sys.exit("gui-scroll: Xvfb did not start")
        display = ctypes.c_void_p(display)
        environment = dict(os.environ, DISPLAY=options.display)
        environment.pop("QT_QPA_PLATFORM", None)
        started = time.monotonic()
        # The folder the window starts in is where Save As offers to write.
        folder = tempfile.mkdtemp(prefix="gui-scroll-")
        gui = subprocess.Popen([os.path.abspath(options.host), "gui", os.path.abspath(options.file)], env=environment, cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)
        open_wall = wait_until_rest(gui.pid) + 1.0
        open_cpu = cpu_seconds(gui.pid)
        # The 2D view: the view group's top-left view, right of the data list.
        xtst.XTestFakeMotionEvent(display, 0, 370, 150, 0)
        x11.XFlush(display)
        time.sleep(0.2)
        profiler = None
        if options.profile:
            profiler = subprocess.Popen(["perf", "record", "-g", "-F", "500", "-p", str(gui.pid), "-o", options.profile],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
        scroll_start = time.monotonic()
        before = view_pixels(x11, display)
        drawing = 0.0    # one at a time: the seconds until each notch was drawn
        for _ in range(options.steps):
            xtst.XTestFakeButtonEvent(display, 5, 1, 0)    # the wheel towards the user: the next frame
            xtst.XTestFakeButtonEvent(display, 5, 0, 0)
            x11.XFlush(display)
            if options.one_at_a_time:
                drawing += wait_until_rest(gui.pid, quiet=0.5, poll=0.005)
            else:
                time.sleep(0.005)
        wait_until_rest(gui.pid)
        # A run whose view shows what it showed before scrolled nothing: its
        # figures would be those of a window at rest.
        if options.steps > 0 and before is not None and view_pixels(x11, display) == before:
            gui.terminate()
            gui.wait()
            sys.exit("gui-scroll: the 2D view did not change while the wheel turned: no frame was scrolled")
        scroll_wall = drawing if options.one_at_a_time else time.monotonic() - scroll_start - 2.0    # less the quiet spell that ended it
        scroll_cpu = cpu_seconds(gui.pid) - open_cpu
        if profiler:
            profiler.send_signal(2)
            profiler.wait()
        saved = ""
        if options.save_as:
            before_save = peak_mib(gui.pid)
            # File, then its second entry, Save As (it has no shortcut on every platform).
            click(x11, xtst, display, 20, 10)
            time.sleep(1.0)
            click(x11, xtst, display, 60, 59)
            time.sleep(1.5)
            # The save's time: from the dialog's answer until the file is in place.
            press(x11, xtst, display, ["Return"])
            save_start = time.monotonic()
            written = []
            while not written and time.monotonic() - save_start < 600.0:
                time.sleep(0.005)
                written = [f for f in os.listdir(folder) if f.endswith(".tvf")]
            save_wall = time.monotonic() - save_start
            wait_until_rest(gui.pid)
            if not written:
                gui.terminate()
                gui.wait()
                sys.exit("gui-scroll: Save As wrote no file")
            size = os.path.getsize(os.path.join(folder, written[0]))
            saved = (f"; saved {size / 2**20:.0f} MiB in {save_wall:.2f} s, "
                     f"peak {peak_mib(gui.pid):.0f} MiB while it wrote against {before_save:.0f} before")
        gui.terminate()
        _, status, usage = os.wait4(gui.pid, 0)
        print(f"open {open_wall:.2f} s wall {open_cpu:.2f} s CPU; {options.steps} frames scrolled {scroll_wall:.2f} s wall "
              f"{scroll_cpu:.2f} s CPU ({1000 * scroll_cpu / max(options.steps, 1):.1f} ms CPU a frame); "
              f"peak {usage.ru_maxrss / 1024:.0f} MiB{saved}")
    finally:
        if "folder" in locals():
            shutil.rmtree(folder, ignore_errors=True)
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
