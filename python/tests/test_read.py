"""Movies read from Python: the frames `reviruv -d` gives, as bytes and as
dots, whole or frame by frame, from a file or from bytes."""

import numpy
import pytest
import reviruv
from conftest import cli_decode, cli_movie, header_fields, moving_frames


def dots_of(decoded, header, count):
    """The dots of `count` decoded frames, worked out here from the frame
    layouts: monochrome rows of ceil(W / 8) bytes, the first pixel in bit 7;
    semi-graphic cells of 2 x 3 dots, dot (x, y) in bit 5 - 2 (y % 3) - x % 2
    of cell (y // 3) * 32 + x // 2."""
    raw = numpy.frombuffer(decoded, numpy.uint8).reshape(count, -1)
    if header["imagetype"] == 5:
        y, x = numpy.mgrid[0:48, 0:64]
        cell = raw[:, (y // 3) * 32 + x // 2]
        return (cell >> (5 - 2 * (y % 3) - x % 2)) & 1
    width, height = header["width"], header["height"]
    rows = raw.reshape(count, height, (width + 7) // 8)
    return numpy.unpackbits(rows, axis=2)[:, :, :width]


# kind, dither, frame size (height, width)
MOVIES = [
    ("raw", "none", (37, 45)),
    ("pbm", "diffusion", (16, 24)),
    ("semi", "ordered", (48, 64)),
    ("semi", "none", (20, 30)),
]


@pytest.fixture(params=MOVIES, ids=lambda m: f"{m[0]}-{m[1]}-{m[2][1]}x{m[2][0]}")
def movie(request, tmp_path):
    kind, dither, size = request.param
    data = cli_movie(moving_frames(9, *size, rgb=True), tmp_path, kind=kind, dither=dither, fps=24)
    path = tmp_path / "film.qrf"
    path.write_bytes(data)
    status, decoded, log = cli_decode(data)
    assert status == 0, log
    return path, data, decoded


def test_read_equals_the_command_lines_decoding(movie):
    path, data, decoded = movie
    header = header_fields(data)
    for source in (path, str(path), data, bytearray(data), memoryview(data)):
        packed = reviruv.read(source, packed=True)
        assert packed.frames == decoded
        assert packed.count == 9
        for field, value in header.items():
            assert getattr(packed, field) == value, field
        dots = reviruv.read(source)
        assert dots.frames.dtype == numpy.uint8
        numpy.testing.assert_array_equal(dots.frames, dots_of(decoded, header, 9))


def test_reader_gives_the_same_frames_one_by_one(movie):
    path, data, decoded = movie
    whole = reviruv.read(path).frames
    size = len(decoded) // 9
    with reviruv.Reader(path, packed=True) as packed, reviruv.Reader(data) as dots:
        assert (packed.width, packed.fps, packed.kind) == (dots.width, 24, dots.kind)
        got_packed = list(packed)
        got_dots = list(dots)
        assert packed.count == dots.count == 9
    assert got_packed == [decoded[i * size : (i + 1) * size] for i in range(9)]
    numpy.testing.assert_array_equal(numpy.stack(got_dots), whole)


def test_a_movie_of_header_alone_has_no_frames(tmp_path):
    data = cli_movie(moving_frames(1, 5, 9), tmp_path)[:16]
    movie = reviruv.read(data)
    assert movie.count == 0
    assert movie.frames.shape == (0, 5, 9)
    assert reviruv.read(data, packed=True).frames == b""
    assert list(reviruv.Reader(data)) == []


def test_a_movie_written_from_python_reads_back(tmp_path):
    frames = moving_frames(20, 33, 41)
    reviruv.write(tmp_path / "a.qrf", frames, dither="ordered", fps=3)
    again = tmp_path / "b.qrf"
    reviruv.write(again, reviruv.read(tmp_path / "a.qrf").frames * 255)
    # The dots of 0 and 255, made again at the threshold, are the same dots.
    first = reviruv.read(tmp_path / "a.qrf").frames
    numpy.testing.assert_array_equal(reviruv.read(again).frames, first)
