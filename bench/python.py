#!/usr/bin/env python3
"""The Python module against the command line on the same frames.

    PYTHONPATH=build/python /usr/bin/python3 bench/python.py build/reviruv [runs]

Writing: 300 frames of 640x480 from a NumPy array with reviruv.write, against
`reviruv -o` on the same frames as a BMP stream in a file. Reading: that movie
with reviruv.read(packed=True) and reviruv.read() (dots), against `reviruv -d
-o`. Each figure is the median wall time of `runs` runs (default 9) after a
warm-up, the two sides run in turns; the Python figures time the call alone,
the command line's its whole process. Targets: writing and packed reading at most 1.2x the command line,
reading dots at most 3x. The movies are checked to be the same bytes first.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy
import reviruv

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "python", "tests"))
from conftest import bmp_stream  # noqa: E402  the tests' BMP writer, independent of the library


def clip(count=300, height=480, width=640, rgb=True, seed=7):
    """A pan over a smooth picture with a moving bright disc and a little
    noise: large parts copied from the frame before, parts new each frame."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float32)
    shape = (count, height, width, 3) if rgb else (count, height, width)
    frames = numpy.empty(shape, numpy.uint8)
    for i in range(count):
        picture = 128 + 60 * numpy.sin((x + 2 * i) / 37.0) * numpy.cos(y / 23.0)
        disc = (x - (i * 4) % width) ** 2 + (y - height / 2) ** 2 < (height / 6) ** 2
        picture = numpy.where(disc, 240, picture) + rng.normal(0, 6, size=picture.shape)
        grey = numpy.clip(picture, 0, 255).astype(numpy.uint8)
        frames[i] = numpy.stack([grey, grey // 2 + 64, 255 - grey], axis=2) if rgb else grey
    return frames


def median_times(runs, first, second):
    """The median times of two calls, run in turns (after a warm-up of each),
    so that a change in the machine's load falls on both."""
    first()
    second()
    times = ([], [])
    for _ in range(runs):
        for call, spent in zip((first, second), times):
            start = time.perf_counter()
            call()
            spent.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def cli(exe, *args):
    subprocess.run([exe, "-q", *args], check=True, stderr=subprocess.DEVNULL)  # the progress counter


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "reviruv"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for rgb, dither in ((True, "none"), (False, "none"), (True, "diffusion")):
            frames = clip(rgb=rgb)
            stream = os.path.join(tmp, "clip.bmps")
            with open(stream, "wb") as f:
                f.write(bmp_stream(frames))
            by_cli = os.path.join(tmp, "cli.qrf")
            by_py = os.path.join(tmp, "py.qrf")
            cli(exe, f"--dither={dither}", "-o", by_cli, stream)
            reviruv.write(by_py, frames, dither=dither)
            with open(by_cli, "rb") as a, open(by_py, "rb") as b:
                assert a.read() == b.read(), "the movies differ"
            what = f"write 300x640x480 {'RGB' if rgb else 'grey'}, dither {dither}"
            c, p = median_times(
                runs,
                lambda: cli(exe, f"--dither={dither}", "-o", by_cli, stream),
                lambda: reviruv.write(by_py, frames, dither=dither),
            )
            results.append((what, c, p, 1.2))
            if rgb and dither == "none":
                raw = os.path.join(tmp, "frames.raw")
                cli(exe, "-d", "-o", raw, by_cli)
                with open(raw, "rb") as f:
                    assert reviruv.read(by_cli, packed=True).frames == f.read()
                decode = lambda: cli(exe, "-d", "-o", raw, by_cli)  # noqa: E731
                c, p = median_times(runs, decode, lambda: reviruv.read(by_cli, packed=True))
                results.append(("read packed", c, p, 1.2))
                c, p = median_times(runs, decode, lambda: reviruv.read(by_cli))
                results.append(("read dots", c, p, 3.0))
            os.unlink(stream)
    missed = 0
    print(f"{'':40} {'command line':>12} {'Python':>9} {'ratio':>6} target")
    for what, c, p, target in results:
        ok = p / c <= target
        missed += not ok
        print(f"{what:40} {c * 1e3:9.1f} ms {p * 1e3:6.1f} ms {p / c:6.2f} "
              f"{'<=' if ok else '>'} {target} {'' if ok else 'MISSED'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
