"""What the module raises: damaged movies (their codes, messages and the frames
before the damage, as `reviruv -d` gives them) and bad arguments."""

import io
import struct

import numpy
import pytest
import reviruv
from conftest import bmp_stream, cli_decode, cli_movie, moving_frames, run_cli


def header(width, height, imagetype=4, magic=b"QRFt"):
    size = 512 if imagetype == 5 else (width + 7) // 8 * height
    return magic + bytes([1, 1, imagetype, 0]) + struct.pack("<HHHH", width, height, size, 0)


def good_movie(tmp_path):
    """Nine frames of 24 x 16 (48 bytes each), made by the command line."""
    return cli_movie(moving_frames(9, 16, 24), tmp_path)


def frame_ends(movie):
    """Where each coded frame of a movie ends (after its 55 FF)."""
    ends, at = [], 16
    while at < len(movie):
        at = movie.index(b"\x55\xff", at) + 2  # the encoder escapes 0x55 as 55 FE, never 55 FF
        ends.append(at)
    return ends


# name, the movie's bytes from the good movie of good_movie()
DAMAGED = [
    ("cut inside the fourth frame", lambda m: m[: frame_ends(m)[2] + 3]),
    ("cut after an escape byte", lambda m: m[: frame_ends(m)[4]] + b"\x55"),
    ("a copy code in the first frame", lambda m: header(24, 16) + b"\x55\x00\x02"),
    ("an end code after 7 of 8 bytes", lambda m: header(8, 8) + b"1234567\x55\xff"),
    ("9 literal bytes in an 8-byte frame", lambda m: header(8, 8) + b"123456789\x55\xff"),
    ("a run past the frame", lambda m: m[: frame_ends(m)[0]] + b"\x55\x40\x07\x55\xff"),
    ("another magic", lambda m: header(8, 8, magic=b"QRFx") + b"12345678\x55\xff"),
    ("a header cut short", lambda m: m[:10]),
    ("a BMP stream", lambda m: bmp_stream(moving_frames(1, 4, 4))),
    ("a semi-graphic frame cut short", lambda m: header(64, 48, 5) + b"\x55\x80\x01"),
]


@pytest.mark.parametrize("name,damage", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_a_damaged_movie_raises_what_the_command_line_reports(tmp_path, name, damage):
    data = damage(good_movie(tmp_path))
    status, decoded, log = cli_decode(data)
    assert status != 0
    with pytest.raises(reviruv.Error) as raised:
        reviruv.read(data, packed=True)
    e = raised.value
    assert e.code == status
    for line in e.message.splitlines():
        assert line + "\n" in log  # the library's own lines, as the command line prints them
    assert f"Error:{status}:{reviruv._reviruv.result_text(status)}\n" in log
    assert f"(result {status}: " in str(e)
    if e.frames is None:  # the header itself was refused
        assert decoded == b"" and e.count == 0
        return
    assert e.frames == decoded
    assert f"Total frames:{e.count}\n" in log
    # As dots, and frame by frame: the same frames, then the same error.
    with pytest.raises(reviruv.Error) as raised:
        reviruv.read(data)
    assert raised.value.code == status
    assert len(raised.value.frames) == e.count
    reader = reviruv.Reader(data, packed=True)
    got = []
    with pytest.raises(reviruv.Error) as raised:
        for frame in reader:
            got.append(frame)
    assert (raised.value.code, raised.value.count) == (status, e.count)
    assert b"".join(got) == decoded


def test_a_frame_of_another_size_raises_as_the_command_line_does(tmp_path):
    frames = list(moving_frames(3, 16, 24)) + list(moving_frames(2, 16, 32))
    status, _, log = run_cli(["-q"], bmp_stream(frames))
    status, _, log = run_cli([], bmp_stream(frames))
    path = tmp_path / "film.qrf"
    with pytest.raises(reviruv.Error) as raised:
        reviruv.write(path, frames)
    assert raised.value.code == status
    assert raised.value.message + "\n" in log
    assert raised.value.count == 3
    assert not path.exists()


def frames(shape=(3, 8, 8), dtype=numpy.uint8):
    return numpy.zeros(shape, dtype)


# name, call, exception, what the message says
BAD_ARGUMENTS = [
    ("float pixels", lambda p: reviruv.write(p, frames(dtype=numpy.float32)), ValueError, "uint8"),
    ("int64 pixels in a list", lambda p: reviruv.write(p, [[[1, 2]]]), ValueError, "uint8"),
    ("four channels", lambda p: reviruv.write(p, frames((3, 8, 8, 4))), ValueError, "shape"),
    ("one frame as the frames", lambda p: reviruv.write(p, frames((8, 8))), ValueError, "shape"),
    ("frames as one frame", lambda p: reviruv.Writer(p).write(frames((2, 8, 5))), ValueError,
     "shape"),
    ("no frames", lambda p: reviruv.write(p, frames((0, 8, 8))), ValueError, "no frames"),
    ("an empty list", lambda p: reviruv.write(p, []), ValueError, "no frames"),
    ("threshold 300", lambda p: reviruv.write(p, frames(), threshold=300), ValueError, "threshold"),
    ("threshold -1", lambda p: reviruv.write(p, frames(), threshold=-1), ValueError, "threshold"),
    ("threshold 1.5", lambda p: reviruv.write(p, frames(), threshold=1.5), TypeError, ""),
    ("fps 256", lambda p: reviruv.Writer(p, fps=256), ValueError, "fps"),
    ("dither floyd", lambda p: reviruv.write(p, frames(), dither="floyd"), ValueError, "dither"),
    ("kind bmp", lambda p: reviruv.write(p, frames(), kind="bmp"), ValueError, "kind"),
    ("frames of no kind", lambda p: reviruv.write(p, 5), TypeError, "iterable"),
    ("a number as the file", lambda p: reviruv.write(5, frames()), TypeError, "file"),
    ("a text file", lambda p: reviruv.write(io.StringIO(), frames()), TypeError, "binary"),
    ("a number to read", lambda p: reviruv.read(5), TypeError, "bytes"),
    ("no such movie", lambda p: reviruv.read(p), FileNotFoundError, ""),
]


@pytest.mark.parametrize("name,call,error,says", BAD_ARGUMENTS, ids=[b[0] for b in BAD_ARGUMENTS])
def test_bad_arguments_raise_and_write_nothing(tmp_path, name, call, error, says):
    path = tmp_path / "film.qrf"
    with pytest.raises(error, match=says):
        call(path)
    assert list(tmp_path.iterdir()) == []


def test_a_closed_writer_takes_no_more_frames(tmp_path):
    movie = reviruv.Writer(tmp_path / "film.qrf")
    movie.write(frames((8, 8)))
    movie.close()
    with pytest.raises(ValueError, match="closed"):
        movie.write(frames((8, 8)))
    assert reviruv.read(tmp_path / "film.qrf").count == 1
