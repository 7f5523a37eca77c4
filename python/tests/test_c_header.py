"""The C header of a movie: reviruv-header's text, and its refusals."""

import os
import subprocess

import pytest
import reviruv
from conftest import cli_movie, moving_frames

HEADER = os.environ.get("REVIRUV_HEADER_EXE", "reviruv-header")


def reviruv_header(path, *args):
    p = subprocess.run([HEADER, *args, str(path)], capture_output=True)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


# kind, frame size, the array's name ("": the one the file name gives), file name
CASES = [
    ("raw", (16, 24), "", "film.qrf"),
    ("semi", (48, 64), "clock", "2 clock.qrf"),
    ("pbm", (9, 13), "", "while"),  # a keyword: the name gets a prefix
]


@pytest.mark.parametrize("kind,size,name,file", CASES)
def test_c_header_is_reviruv_headers_text(tmp_path, kind, size, name, file):
    movie = cli_movie(moving_frames(5, *size), tmp_path, kind=kind, fps=12)
    path = tmp_path / file
    path.write_bytes(movie)
    status, text, log = reviruv_header(path, *([f"--name={name}"] if name else []))
    assert status == 0, log
    assert reviruv.c_header(movie, name, str(path)) == text
    assert reviruv.c_header(bytearray(movie), name, file) == text  # the comment names the file alone


def test_without_a_source_the_header_names_the_array_alone(tmp_path):
    movie = cli_movie(moving_frames(2, 8, 8), tmp_path)
    text = reviruv.c_header(movie, "film")
    assert text.startswith("/* film: a movie made with the reviruv module, for qrf_device.h.\n")
    assert "const unsigned char film[FILM_LEN]" in text


# name, the movie's bytes from a good one
REFUSED = [
    ("cut inside a frame", lambda m: m[:-5]),
    ("a header alone", lambda m: m[:16]),
    ("no header", lambda m: m[:9]),
    ("another magic", lambda m: b"QRFx" + m[4:]),
]


@pytest.mark.parametrize("name,damage", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_movie_reviruv_header_refuses_raises_its_code_and_message(tmp_path, name, damage):
    movie = damage(cli_movie(moving_frames(3, 16, 24), tmp_path))
    path = tmp_path / "film.qrf"
    path.write_bytes(movie)
    status, text, log = reviruv_header(path)
    assert status != 0 and text == ""
    with pytest.raises(reviruv.Error) as raised:
        reviruv.c_header(movie, "", str(path))
    assert raised.value.code == status
    assert log == f"reviruv-header: {path} {raised.value.message}\n"


@pytest.mark.parametrize(
    "args,error",
    [
        ((b"", "_film"), ValueError),  # a reserved name
        ((b"", "two words"), ValueError),
        ((b"", ""), ValueError),  # no name, and no source to take one from
        (("text", "film"), TypeError),
        ((b"", 5), TypeError),
    ],
)
def test_bad_arguments_of_c_header(args, error):
    with pytest.raises(error):
        reviruv.c_header(*args)
