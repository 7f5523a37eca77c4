"""reviruv: 1-bit movies from NumPy frames, and frames from movies.

    import numpy, reviruv
    frames = (numpy.random.rand(25, 64, 128) * 255).astype(numpy.uint8)
    reviruv.write("noise.qrf", frames, fps=25, dither="diffusion")
    movie = reviruv.read("noise.qrf")
    print(movie.frames.shape, movie.fps)          # (25, 64, 128) 25

write() and Writer make a movie of (H, W) grey or (H, W, 3) RGB uint8
frames; read() and Reader give its frames back as 0/1 dots (or, with
packed=True, as the bytes of the decoded frames). A failure of the library
raises Error with its code and message; bad arguments raise ValueError (or
TypeError for an argument of the wrong type).
"""

import io
import operator
import os
import stat
import warnings
from dataclasses import dataclass
from typing import Optional, Union

import numpy

from . import _reviruv

__version__ = _reviruv.version  # the library's

__all__ = ["write", "Writer", "read", "Reader", "Movie", "c_header", "Error", "ReviruvWarning"]

KINDS = {"pbm": _reviruv.CONVERT_PBM, "raw": _reviruv.CONVERT_PBMRAW, "semi": _reviruv.CONVERT_SEMI}
DITHERS = {
    "none": _reviruv.DITHER_NONE,
    "ordered": _reviruv.DITHER_ORDERED,
    "diffusion": _reviruv.DITHER_DIFFUSION,
}
_KIND_OF_IMAGETYPE = {_reviruv.imagetype(c): name for name, c in KINDS.items()}
# Frames whose size or bytes do not fit the movie's 32-bit frame record.
_FRAME_LIMIT = 1 << 31


class Error(Exception):
    """A failure of the library: its result code, its message, and what was
    done before it: `count`, the frames read or written; `frames`, from
    read(), the frames that decoded (an array, or bytes with packed=True)."""

    def __init__(self, code, message, count=0, frames=None):
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.count = count
        self.frames = frames

    def __str__(self):
        return f"{self.message} (result {self.code}: {_reviruv.result_text(self.code)})"


class ReviruvWarning(UserWarning):
    """What the library warns of: the movie is made, but not all as asked."""


_reviruv._set_error_class(Error)


def _choice(value, table, what):
    if not isinstance(value, str) or value not in table:
        names = ", ".join(repr(k) for k in table)
        raise ValueError(f"{what} must be one of {names}, not {value!r}")
    return table[value]


def _byte(value, what):
    number = operator.index(value)  # TypeError for a float or a string
    if not 0 <= number <= 255:
        raise ValueError(f"{what} must be from 0 to 255, not {number}")
    return number


def _pixels(frames, many):
    """The frames as a C-contiguous uint8 array, their shape checked."""
    a = numpy.asarray(frames)
    what = "frames" if many else "a frame"
    lead = 1 if many else 0
    if a.dtype != numpy.uint8:
        raise ValueError(f"{what} must be uint8 pixels, not {a.dtype}")
    grey = a.ndim == lead + 2
    rgb = a.ndim == lead + 3 and a.shape[-1] == 3
    if not (grey or rgb):
        shapes = "(N, H, W) or (N, H, W, 3)" if many else "(H, W) or (H, W, 3)"
        raise ValueError(f"{what} must have the shape {shapes}, not {a.shape}")
    height, width = a.shape[lead], a.shape[lead + 1]
    if width >= _FRAME_LIMIT or height >= _FRAME_LIMIT or (width + 7) // 8 * height >= _FRAME_LIMIT:
        raise ValueError(f"a frame of {width}x{height} pixels is too large for a movie")
    return numpy.ascontiguousarray(a)


class _Replacement:
    """A named file replaced whole: the bytes go to a temporary file beside
    it, renamed over it by commit(), removed by discard(). A name that is no
    regular file (a device, a FIFO) is written as it is."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self.target = os.path.realpath(self.path)
        self.temp = None
        try:
            st = os.stat(self.target)
        except FileNotFoundError:
            st = None
        if st is not None and not stat.S_ISREG(st.st_mode):
            self.file = open(self.path, "wb")
            return
        if st is not None:
            # The old file must be writable, as if it were written in place.
            os.close(os.open(self.target, os.O_WRONLY | os.O_CLOEXEC))
        directory, base = os.path.split(self.target)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
        for _ in range(100):
            temp = os.path.join(directory, f".{base[:240]}.{os.urandom(4).hex()[:6]}")
            try:
                fd = os.open(temp, flags, 0o666)  # the umask applies, as to a new file
                break
            except FileExistsError:
                continue
        else:
            raise FileExistsError(f"no free temporary name beside {self.target}")
        self.temp = temp
        try:
            if st is not None:
                try:
                    os.fchown(fd, st.st_uid, st.st_gid)
                except OSError:
                    pass  # not allowed for another owner: the new file is the user's own
                os.fchmod(fd, st.st_mode & 0o777)
            self.file = open(fd, "wb")
        except BaseException:
            os.close(fd)
            self.discard()
            raise

    def commit(self):
        self.file.flush()
        if self.temp is None:
            self.file.close()
            return
        try:
            os.fsync(self.file.fileno())
            self.file.close()
            os.replace(self.temp, self.target)
            self.temp = None
        except BaseException:
            self.discard()
            raise
        try:
            dfd = os.open(os.path.dirname(self.target) or ".", os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            return
        try:
            os.fsync(dfd)
        except OSError:
            pass
        finally:
            os.close(dfd)

    def discard(self):
        try:
            self.file.close()
        except (OSError, AttributeError):
            pass
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except FileNotFoundError:
                pass
            self.temp = None


def _is_path(target):
    return isinstance(target, (str, os.PathLike))


class Writer:
    """Writes a movie one frame at a time; memory stays flat over its length.

        with reviruv.Writer("film.qrf", fps=25) as movie:
            for frame in frames:
                movie.write(frame)

    `path_or_file` is a file name (the file is replaced whole once the movie
    is complete; an exception, KeyboardInterrupt included, leaves it as it
    was) or a binary file object (the movie goes at its position; one that
    can seek gets the header's frame-size field rewritten at the end).
    `kind` is "raw" (monochrome frames, imagetype 4), "pbm" (monochrome,
    imagetype 3) or "semi" (512-byte semi-graphic frames of the top-left 64 x
    48 pixels, imagetype 5); `dither` is "none", "ordered" or "diffusion".
    `max_bytes` fits the movie, header included, into that many bytes, as the
    command line's --max-bytes does: the frames are kept in an unnamed
    temporary file of the module's own until close(), which reads them twice.
    """

    def __init__(
        self, path_or_file, *, fps=0, threshold=160, dither="none", kind="raw", max_bytes=None
    ):
        conversion = _choice(kind, KINDS, "kind")
        dither_mode = _choice(dither, DITHERS, "dither")
        fps = _byte(fps, "fps")
        threshold = _byte(threshold, "threshold")
        budget = 0
        if max_bytes is not None:
            budget = operator.index(max_bytes)
            if not 1 <= budget <= 1 << 62:
                raise ValueError(f"max_bytes must be from 1 to 2**62, not {budget}")
        self.kind = kind
        self._told_larger = False
        self._count = 0
        self._figures = {}
        self._replacement = None
        self._native = None
        if _is_path(path_or_file):
            self._replacement = _Replacement(path_or_file)
            file = self._replacement.file
            self.name = self._replacement.path
        else:
            if isinstance(path_or_file, io.TextIOBase) or not hasattr(path_or_file, "write"):
                raise TypeError("path_or_file must be a file name or a binary file object")
            file = path_or_file
            self.name = getattr(file, "name", None)
        try:
            self._native = _reviruv._Writer(file, conversion, fps, threshold, dither_mode, budget)
        except BaseException:
            self._abandon()
            raise

    @property
    def budget_figures(self):
        """With max_bytes, once closed: what the budget run chose (bytes,
        frames, coded, in_part, longest, cuts, ...); else an empty dict."""
        return self._figures

    @property
    def frames(self):
        """Frames written so far (with max_bytes: given so far, then written)."""
        if self._native is not None:
            self._count = self._native.frames
        return self._count

    def write(self, frame):
        """Appends one frame: an (H, W) grey or (H, W, 3) RGB uint8 array (or
        anything numpy.asarray makes one of). Every frame has the first one's size."""
        self._append(_pixels(frame, many=False), many=False)

    def write_frames(self, frames):
        """Appends an (N, H, W) or (N, H, W, 3) uint8 array of frames."""
        self._append(_pixels(frames, many=True), many=True)

    def _append(self, pixels, many):
        if self._native is None:
            raise ValueError("the writer is closed")
        if self.kind == "semi" and not self._told_larger:
            height, width = pixels.shape[1:3] if many else pixels.shape[0:2]
            if width > _reviruv.SEMI_WIDTH or height > _reviruv.SEMI_HEIGHT:
                self._told_larger = True
                w, h = _reviruv.SEMI_WIDTH, _reviruv.SEMI_HEIGHT
                warnings.warn(
                    f"picture {width}x{height} is larger than {w}x{h}: only its top-left "
                    f"{w}x{h} pixels are used",
                    ReviruvWarning,
                    stacklevel=3,
                )
        try:
            self._native.append(pixels, many)
        except _reviruv.InUse:
            raise  # another thread's call runs: the movie goes on
        except BaseException:
            self._abandon()
            raise

    def close(self):
        """Ends the movie (the header's frame-size field) and, for a file name,
        puts it in place. A movie without frames writes nothing: a named file
        is left as it was."""
        native = self._native
        if native is None:
            return
        try:
            text = native.close()
            self._figures = native.budget_figures
        except _reviruv.InUse:
            raise
        except BaseException:
            self._abandon()
            raise
        try:
            if native.frames == 0:
                self._abandon()
                warnings.warn("no frames: nothing was written", ReviruvWarning, stacklevel=2)
                return
            if self._replacement is not None:
                self._replacement.commit()
                self._replacement = None
        except BaseException:
            self._abandon()
            raise
        self._count = native.frames
        self._native = None
        if text:
            warnings.warn(text, ReviruvWarning, stacklevel=2)

    def abort(self):
        """Stops without a movie: a named file is left as it was."""
        self._abandon()

    def _abandon(self):
        if self._native is not None:
            self._count = self._native.frames
        self._native = None
        if self._replacement is not None:
            self._replacement.discard()
            self._replacement = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            self._abandon()
        return False

    def __del__(self):
        replacement = getattr(self, "_replacement", None)
        if replacement is not None:
            replacement.discard()


def write(
    path_or_file, frames, *, fps=0, threshold=160, dither="none", kind="raw", max_bytes=None
):
    """Writes a movie of `frames`: an (N, H, W) grey or (N, H, W, 3) RGB uint8
    array, or any iterable of (H, W) or (H, W, 3) frames. Returns the number
    of frames written. The other arguments are Writer's."""
    if isinstance(frames, numpy.ndarray):
        pixels = _pixels(frames, many=True)
        if pixels.shape[0] == 0:
            raise ValueError("no frames to write")
        iterable = None
    else:
        try:
            iterable = iter(frames)
        except TypeError:
            raise TypeError("frames must be an array of frames or an iterable of frames") from None
    settings = dict(fps=fps, threshold=threshold, dither=dither, kind=kind, max_bytes=max_bytes)
    with Writer(path_or_file, **settings) as movie:
        if iterable is None:
            movie.write_frames(pixels)
        else:
            for frame in iterable:
                movie.write(frame)
            if movie.frames == 0:
                movie.abort()
                raise ValueError("no frames to write")
        count = movie.frames
    return count


@dataclass
class Movie:
    """A movie read whole: its header's fields and its frames."""

    frames: Union[numpy.ndarray, bytes]  # (N, H, W) dots of 0 and 1, or bytes with packed=True
    count: int  # frames
    width: int
    height: int
    fps: int
    imagetype: int
    framesize: int  # the header's field: the largest coded frame
    version: int
    compression: int

    @property
    def kind(self) -> Optional[str]:
        """"raw", "pbm" or "semi"; None for an imagetype that names none."""
        return _KIND_OF_IMAGETYPE.get(self.imagetype)


def _native_reader(path_or_bytes, packed):
    if _is_path(path_or_bytes):
        with open(path_or_bytes, "rb") as file:
            return _reviruv._Reader(file.fileno(), bool(packed))
    try:
        memoryview(path_or_bytes)
    except TypeError:
        raise TypeError("path_or_bytes must be a file name or bytes") from None
    return _reviruv._Reader(path_or_bytes, bool(packed))


def read(path_or_bytes, *, packed=False):
    """Reads a movie whole (a file name, or its bytes). Returns a Movie whose
    frames are an (N, H, W) uint8 array of 0 and 1 (a semi-graphic movie as its
    48 x 64 dots), or with packed=True the decoded frames' bytes back to back.
    A damaged movie raises Error with the frames that decoded before it."""
    native = _native_reader(path_or_bytes, packed)
    frames = native.all()
    return Movie(frames=frames, count=native.frames, **native.header())


class Reader:
    """Reads a movie frame by frame:

        with reviruv.Reader("film.qrf") as movie:
            for frame in movie:      # (H, W) arrays of 0 and 1
                ...

    The header's fields are attributes (width, height, fps, imagetype,
    framesize, version, compression, kind); `count` is the frames read so far.
    A damaged frame raises Error."""

    def __init__(self, path_or_bytes, *, packed=False):
        self._native = _native_reader(path_or_bytes, packed)
        self._count = 0
        for field, value in self._native.header().items():
            setattr(self, field, value)

    @property
    def kind(self):
        return _KIND_OF_IMAGETYPE.get(self.imagetype)

    @property
    def count(self):
        """Frames read so far."""
        if self._native is not None:
            self._count = self._native.frames
        return self._count

    def __iter__(self):
        return self

    def __next__(self):
        if self._native is None:
            raise StopIteration
        frame = self._native.next()
        if frame is None:
            raise StopIteration
        return frame

    def close(self):
        """Lets the movie go (a file is closed)."""
        self._count = self.count
        self._native = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def c_header(movie_bytes, name, source=""):
    """The movie (its bytes) as a C header for firmware: the text
    `reviruv-header --name=NAME SOURCE` writes for the file SOURCE holding
    these bytes. `name` is the array's name ("" for the one the source's file
    name gives); `source` the file name the header's comment names. A movie
    that does not decode to its end, or has no frames, raises Error as
    reviruv-header refuses it; a name that cannot name a C array raises
    ValueError."""
    if not isinstance(name, str) or not isinstance(source, str):
        raise TypeError("name and source must be strings")
    if not name and not source:
        raise ValueError("c_header needs the array's name, or a source to take it from")
    try:
        memoryview(movie_bytes)
    except TypeError:
        raise TypeError("movie_bytes must be bytes") from None
    if source:
        first_line = ""  # reviruv-header's own
    else:
        first_line = f"{name}: a movie made with the reviruv module, for qrf_device.h."
    return _reviruv.c_header(movie_bytes, name, source, first_line)
