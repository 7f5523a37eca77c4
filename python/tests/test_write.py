"""Movies written from Python: the command line's bytes on the same frames,
every way of handing frames over, and the whole replacement of a named file."""

import io
import os
import signal
import stat
import subprocess
import sys
import threading
import warnings

import numpy
import pytest
import reviruv
from conftest import bmp_stream, cli_movie, moving_frames, run_cli

# kind, dither, colour, frame size, threshold, fps: every kind with every
# dither, grey and RGB, sizes whose rows end inside a byte, and a semi-graphic
# picture larger than its grid.
CASES = [
    ("raw", "none", False, (37, 45), 160, 0),
    ("raw", "ordered", True, (37, 45), 100, 25),
    ("raw", "diffusion", False, (30, 64), 200, 30),
    ("raw", "diffusion", True, (37, 45), 160, 0),
    ("pbm", "none", True, (9, 3), 60, 12),
    ("pbm", "ordered", False, (37, 45), 160, 255),
    ("pbm", "diffusion", True, (21, 17), 120, 1),
    ("semi", "none", False, (48, 64), 160, 10),
    ("semi", "ordered", True, (50, 70), 90, 0),
    ("semi", "diffusion", False, (20, 30), 180, 5),
    ("semi", "diffusion", True, (48, 64), 160, 25),
]


@pytest.mark.parametrize("kind,dither,rgb,size,threshold,fps", CASES)
def test_movie_equals_the_command_lines(tmp_path, kind, dither, rgb, size, threshold, fps):
    frames = moving_frames(10, *size, rgb=rgb, seed=len(kind) + threshold)
    settings = dict(kind=kind, dither=dither, threshold=threshold, fps=fps)
    expected = cli_movie(frames, tmp_path, **settings)
    path = tmp_path / "py.qrf"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", reviruv.ReviruvWarning)  # the grid's clip, told apart below
        assert reviruv.write(path, frames, **settings) == len(frames)
    assert path.read_bytes() == expected


def test_every_way_of_giving_frames_writes_the_same_movie(tmp_path, frames):
    expected = cli_movie(frames, tmp_path, dither="diffusion")
    as_list = [f for f in frames]
    as_generator = (f for f in frames)
    strided = numpy.zeros((len(frames), 37, 90), numpy.uint8)
    strided[:, :, ::2] = frames  # every other column: rows that are not contiguous
    for given in (frames, as_list, as_generator, strided[:, :, ::2]):
        buffer = io.BytesIO()
        reviruv.write(buffer, given, dither="diffusion")
        assert buffer.getvalue() == expected
    with reviruv.Writer(tmp_path / "one.qrf", dither="diffusion") as movie:
        for frame in frames:
            movie.write(frame)
        assert movie.frames == len(frames)
    assert (tmp_path / "one.qrf").read_bytes() == expected


def test_a_file_object_gets_the_movie_at_its_position(tmp_path, frames):
    expected = cli_movie(frames, tmp_path)
    buffer = io.BytesIO()
    buffer.write(b"lead")
    reviruv.write(buffer, frames)
    buffer.write(b"tail")  # after the rewrite of the header, writing goes on at the end
    assert buffer.getvalue() == b"lead" + expected + b"tail"


def test_a_stream_that_cannot_seek_keeps_the_first_frames_size_as_the_command_line_does(frames):
    status, expected, log = run_cli(["-q"], bmp_stream(frames))  # a pipe, as the output
    assert status == 0

    class Pipe(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            n = min(len(b), 100)  # a raw stream may take less than it is given
            self.data += bytes(b[:n])
            return n

    pipe = Pipe()
    with pytest.warns(reviruv.ReviruvWarning, match="max frame size"):
        reviruv.write(pipe, frames)
    assert bytes(pipe.data) == expected


def test_a_named_file_is_replaced_whole_and_keeps_its_mode(tmp_path, frames):
    path = tmp_path / "film.qrf"
    path.write_bytes(b"old movie")
    path.chmod(0o640)
    link = tmp_path / "link.qrf"
    link.symlink_to(path.name)
    reviruv.write(link, frames)  # through the link, onto the file it names
    assert link.is_symlink()
    assert path.read_bytes() == cli_movie(frames, tmp_path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cli.out", "film.qrf", "link.qrf"]


def interrupted(frames, after, error):
    for i, frame in enumerate(frames):
        if i == after:
            raise error
        yield frame


@pytest.mark.parametrize("error", [KeyboardInterrupt(), RuntimeError("the source failed")])
def test_an_exception_leaves_a_named_file_as_it_was(tmp_path, frames, error):
    path = tmp_path / "film.qrf"
    path.write_bytes(b"old movie")
    with pytest.raises(type(error)):
        reviruv.write(path, interrupted(frames, 5, error))
    with pytest.raises(type(error)):
        with reviruv.Writer(path) as movie:
            for frame in interrupted(frames, 3, error):
                movie.write(frame)
    with pytest.raises(type(error)):
        reviruv.write(tmp_path / "new.qrf", interrupted(frames, 2, error))
    assert path.read_bytes() == b"old movie"
    assert [p.name for p in tmp_path.iterdir()] == ["film.qrf"]  # no temporary file left


def test_ctrl_c_inside_a_long_array_stops_the_write_and_leaves_the_file(tmp_path):
    path = tmp_path / "film.qrf"
    path.write_bytes(b"old movie")
    frames = moving_frames(4, 120, 160).repeat(250, axis=0)  # 1000 frames, one call of the module

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    before = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
    try:
        with pytest.raises(KeyboardInterrupt):
            reviruv.write(path, frames, dither="diffusion")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    assert path.read_bytes() == b"old movie"
    assert [p.name for p in tmp_path.iterdir()] == ["film.qrf"]


def test_a_second_thread_is_refused_while_a_writer_works_and_the_movie_goes_on(tmp_path, frames):
    entered, go = threading.Event(), threading.Event()

    class Slow(io.BytesIO):
        def write(self, b):
            if not entered.is_set():
                entered.set()
                go.wait(10)  # holds the first call inside the writer
            return super().write(b)

    out = Slow()
    movie = reviruv.Writer(out)
    first = threading.Thread(target=movie.write_frames, args=(frames,))
    first.start()
    assert entered.wait(10)
    with pytest.raises(RuntimeError, match="in use by another thread"):
        movie.write(frames[0])
    go.set()
    first.join()
    movie.close()
    assert out.getvalue() == cli_movie(frames, tmp_path)


def test_a_writer_that_is_not_closed_leaves_no_file(tmp_path, frames):
    movie = reviruv.Writer(tmp_path / "film.qrf")
    movie.write(frames[0])
    del movie
    assert list(tmp_path.iterdir()) == []


def test_a_semi_graphic_picture_larger_than_the_grid_is_told_once(tmp_path):
    frames = moving_frames(3, 50, 70)
    with pytest.warns(reviruv.ReviruvWarning, match="70x50 is larger than 64x48") as told:
        reviruv.write(tmp_path / "s.qrf", frames, kind="semi")
    assert len(told) == 1


def test_memory_stays_flat_over_the_length(tmp_path):
    # In a process of its own, so that its peak is the writer's alone: 2400
    # frames of 640x480 RGB are 2.2 GB of pixels; they come one at a time.
    script = f"""
import resource, numpy, reviruv
frame = numpy.zeros((480, 640, 3), numpy.uint8)
def frames(n):
    for i in range(n):
        frame[:, (i * 8) % 640] = 255
        yield frame
with reviruv.Writer({str(tmp_path / 'a.qrf')!r}) as w:
    for f in frames(200):
        w.write(f)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for f in frames(2200):
        w.write(f)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, after)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    before, after = map(int, out.stdout.split())
    assert after - before < 20 * 1024, (before, after)  # kilobytes


def test_the_movie_reads_back_as_the_threshold_gives_it(tmp_path):
    frames = moving_frames(6, 30, 70, rgb=True)
    for kind in ("raw", "pbm", "semi"):
        path = tmp_path / f"{kind}.qrf"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", reviruv.ReviruvWarning)
            reviruv.write(path, frames, kind=kind, threshold=100, fps=7)
        movie = reviruv.read(path)
        lit = (frames.astype(int).sum(axis=3) // 3 > 100).astype(numpy.uint8)
        if kind == "semi":
            dots = numpy.zeros((len(frames), 48, 64), numpy.uint8)
            dots[:, :30, :64] = lit[:, :, :64]
            lit = dots
        assert movie.kind == kind
        assert (movie.width, movie.height, movie.fps, movie.count) == (70, 30, 7, 6)
        numpy.testing.assert_array_equal(movie.frames, lit)


def test_output_that_cannot_be_written_raises_and_leaves_nothing(tmp_path, frames):
    with pytest.raises(FileNotFoundError):
        reviruv.write(tmp_path / "no" / "such.qrf", frames)
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError):
            reviruv.write("/dev/full", frames)

    class SeekFails(io.BytesIO):
        def seek(self, *args):
            raise OSError("the seek failed")

    with pytest.raises(OSError, match="the seek failed"):  # the header's rewrite
        reviruv.write(SeekFails(), frames)


def test_a_budget_holds_and_a_movie_that_fits_is_the_command_lines(tmp_path):
    frames = moving_frames(40, 48, 64, rgb=True)
    natural = cli_movie(frames, tmp_path)
    for budget in (len(natural), len(natural) + 100):
        buffer = io.BytesIO()
        reviruv.write(buffer, frames, max_bytes=budget)
        assert buffer.getvalue() == natural
    for budget in (len(natural) - 1, len(natural) // 3, 600):
        path = tmp_path / "fit.qrf"
        with reviruv.Writer(path, max_bytes=budget) as movie:
            for frame in frames:  # one at a time: kept aside until close()
                movie.write(frame)
        data = path.read_bytes()
        assert len(data) <= budget
        assert reviruv.read(data).count == len(frames)
        assert movie.budget_figures["bytes"] == len(data)
        assert movie.budget_figures["coded"] < len(frames)
        status, expected, log = run_cli([f"--max-bytes={budget}"], bmp_stream(frames), tmp_path)
        assert status == 0 and len(expected) <= budget, log


def test_a_budget_below_the_smallest_movie_raises_as_the_command_line_does(tmp_path, frames):
    status, _, log = run_cli(["--max-bytes=100"], bmp_stream(frames))
    path = tmp_path / "film.qrf"
    with pytest.raises(reviruv.Error) as raised:
        reviruv.write(path, frames, max_bytes=100)
    assert raised.value.code == status
    assert raised.value.message + "\n" in log
    assert not path.exists()
    with pytest.raises(ValueError, match="max_bytes"):
        reviruv.write(path, frames, max_bytes=0)
