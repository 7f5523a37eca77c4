"""Shared helpers of the Python module's tests: frames made with NumPy, the
same frames as a BMP stream, and runs of the built command line on them."""

import os
import struct
import subprocess

import numpy
import pytest

REVIRUV = os.environ.get("REVIRUV_EXE", "reviruv")
KIND_OPTIONS = {"raw": "-b", "pbm": "-p", "semi": "-s"}


def bmp_stream(frames):
    """24-bit BMP files back to back, one per frame: (H, W) grey frames as
    three equal channels, (H, W, 3) RGB frames in the file's blue-green-red
    order; rows stored bottom-up, padded to 4 bytes."""
    out = bytearray()
    for frame in frames:
        frame = numpy.asarray(frame, dtype=numpy.uint8)
        if frame.ndim == 2:
            frame = numpy.repeat(frame[:, :, None], 3, axis=2)
        height, width = frame.shape[:2]
        pad = (4 - 3 * width % 4) % 4
        rows = numpy.zeros((height, 3 * width + pad), numpy.uint8)
        rows[:, : 3 * width] = frame[::-1, :, ::-1].reshape(height, 3 * width)
        pixels = rows.tobytes()
        out += b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
        out += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 0, 0, 0, 0)
        out += pixels
    return bytes(out)


def run_cli(args, data=b"", tmp_path=None):
    """Runs the built reviruv on `data`; with tmp_path the output goes to a
    file (-o), so that the header's frame-size field is rewritten. Returns
    (status, output bytes, log text)."""
    if tmp_path is None:
        p = subprocess.run([REVIRUV, *args], input=data, capture_output=True)
        return p.returncode, p.stdout, p.stderr.decode()
    out = tmp_path / "cli.out"
    if out.exists():
        out.unlink()
    p = subprocess.run([REVIRUV, *args, "-o", str(out)], input=data, capture_output=True)
    return p.returncode, out.read_bytes() if out.exists() else b"", p.stderr.decode()


def cli_movie(frames, tmp_path, kind="raw", fps=0, threshold=160, dither="none"):
    """The command line's movie of `frames` given as a BMP stream."""
    args = ["-q", KIND_OPTIONS[kind], "-t", str(threshold), "-r", str(fps), f"--dither={dither}"]
    status, movie, log = run_cli(args, bmp_stream(frames), tmp_path)
    assert status == 0, log
    return movie


def cli_decode(movie):
    """`reviruv -d` of a movie's bytes: (status, the decoded frames, log)."""
    return run_cli(["-d"], movie)


def moving_frames(count, height, width, rgb=False, seed=1):
    """A seeded clip: a gradient under a bright square that moves, with some
    noise, so that frames differ from each other in part (copies, runs and
    literals all occur). RGB frames get channels that differ from each other."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width]
    frames = []
    for i in range(count):
        base = (x * 255 // max(width - 1, 1) + i * 7) % 256
        square = (abs(y - (i * 3) % height) < height // 4) & (abs(x - (i * 5) % width) < width // 4)
        grey = numpy.where(square, 250, base).astype(numpy.int32)
        grey += rng.integers(-30, 30, size=grey.shape) * (rng.random(grey.shape) < 0.1)
        grey = numpy.clip(grey, 0, 255)
        if rgb:
            frame = numpy.stack([grey, 255 - grey, (grey * 3) % 256], axis=2)
        else:
            frame = grey
        frames.append(frame.astype(numpy.uint8))
    return numpy.stack(frames)


def header_fields(movie):
    """The 16 header bytes of a movie as a dict, read here on their own."""
    magic, version, compression, imagetype, fps, width, height, framesize = struct.unpack(
        "<4sBBBBHHH", movie[:14]
    )
    assert magic == b"QRFt"
    return dict(
        version=version,
        compression=compression,
        imagetype=imagetype,
        fps=fps,
        width=width,
        height=height,
        framesize=framesize,
    )


@pytest.fixture
def frames():
    return moving_frames(12, 37, 45)
