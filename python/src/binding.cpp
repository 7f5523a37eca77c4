// The reviruv Python module's native part: every call into the library is in
// this file. The Python layer (reviruv/__init__.py) checks the arguments and
// names the files; this part converts, codes and decodes, with the
// interpreter's lock released while it does.
//
//   _Writer(file, conversion, fps, threshold, dither, max_bytes)
//                                                      frames in, a movie out to file.write
//   _Reader(fd or bytes-like, packed)                  a movie in, its header and frames out
//   c_header(movie, name, source, first_line)          a movie as a C header for firmware
//
// A failure of the library is raised as the Python layer's Error class (set
// with _set_error_class) with the code, the library's message and the frames
// handled before it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "reviruv/c_header.h"
#include "reviruv/convert.h"
#include "reviruv/fit.h"
#include "reviruv/frame.h"
#include "reviruv/movie.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"
#include "reviruv/sink.h"
#include "reviruv/version.h"

namespace py = pybind11;
using namespace reviruv;

namespace {

// The Python layer's exception class: Error(code, message, count, frames).
py::object& error_class() {
    static py::object* cls = new py::object();  // never destroyed: lives as long as the module
    return *cls;
}

[[noreturn]] void raise_error(int code, const std::string& message, std::int64_t count,
                              py::object frames = py::none()) {
    py::object cls = error_class();
    if (!cls) throw std::runtime_error(message);
    py::object error = cls(code, message, count, frames);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

// The library's messages, caught in memory: what the calls since the last
// take() printed.
class Messages {
  public:
    Log& log() { return log_; }
    // The text printed since the last take(), its last newline dropped.
    std::string take() {
        std::string text = log_.text();
        log_.clear();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

  private:
    StringLog log_;
};

// The message of a failure: the library's own lines, or the code's text when
// it printed none.
std::string message_of(Messages& log, int code) {
    std::string text = log.take();
    return text.empty() ? std::string(result_text(code)) : text;
}

// Marks an object in use for a call that lets the interpreter's lock go: a
// second thread's call meanwhile is refused, not run beside it. Made and
// ended with the lock held.
struct InUseError : std::runtime_error {
    InUseError() : std::runtime_error("the object is in use by another thread") {}
};
class InUse {
  public:
    explicit InUse(bool& busy) : busy_(busy) {
        if (busy_) throw InUseError();
        busy_ = true;
    }
    ~InUse() { busy_ = false; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

  private:
    bool& busy_;
};

// Writes `bytes` whole to a Python binary file object (a raw file may take
// fewer bytes a call). The file gets bytes objects of its own, which it may keep.
void write_to(const py::object& file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const py::bytes part(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const py::object n = file.attr("write")(part);
        const std::size_t took = n.is_none() ? 0 : n.cast<std::size_t>();
        if (took == 0 || took > bytes.size()) {
            PyErr_SetString(PyExc_OSError, "the file's write() took none of the bytes");
            throw py::error_already_set();
        }
        bytes = bytes.subspan(took);
    }
}

// A sink in front of a Python file object. The library writes into memory
// (the interpreter's lock may be released meanwhile); flush() hands the bytes
// to the file's write() with the lock held. The header's rewrite goes
// through seek() when the file can seek.
class FileSink : public Sink {
  public:
    explicit FileSink(py::object file) : file_(std::move(file)) {
        bool seekable = false;
        if (py::hasattr(file_, "seekable")) seekable = file_.attr("seekable")().cast<bool>();
        if (seekable) start_ = file_.attr("tell")().cast<std::int64_t>();
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        try {
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        } catch (const std::bad_alloc&) {
            return false;  // the writer's R_BMP_WRITE_LESS
        }
        return true;
    }
    std::int64_t position() override {
        return start_ < 0 ? -1 : start_ + static_cast<std::int64_t>(written_ + pending_.size());
    }
    // Called with the lock held (MovieWriter::finish). What the file raises
    // is kept for raise_kept(), not thrown through the library.
    Rewrite rewrite(std::int64_t offset, std::span<const std::uint8_t> bytes) override {
        try {
            flush();
            if (start_ < 0 || offset < start_) return Rewrite::kCannot;
            const py::object end = file_.attr("tell")();
            file_.attr("seek")(offset);
            write_to(file_, bytes);
            file_.attr("seek")(end);
            return Rewrite::kDone;
        } catch (py::error_already_set& e) {
            kept_.emplace(std::move(e));
            return Rewrite::kFailed;
        }
    }
    // Raises what the file raised in rewrite(), if it did.
    void raise_kept() {
        if (!kept_) return;
        py::error_already_set e = std::move(*kept_);
        kept_.reset();
        throw e;
    }
    // Hands the bytes written so far to the file. Needs the lock; raises
    // what the file raises.
    void flush() {
        if (pending_.empty()) return;
        std::vector<std::uint8_t> bytes;
        bytes.swap(pending_);
        write_to(file_, bytes);
        written_ += bytes.size();
    }

  private:
    py::object file_;
    std::int64_t start_ = -1;  // where the movie begins in the file; -1: the file cannot seek
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> pending_;
    std::optional<py::error_already_set> kept_;
};

// ---------------------------------------------------------------------------
// A budget run's frames and scratch: unnamed temporary files of the module's
// own (gone when closed), so that memory stays flat over the length.

// An unnamed temporary file, closed with its owner.
struct TempFile {
    TempFile() : file(std::tmpfile()) {
        if (file == nullptr) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
    }
    ~TempFile() { std::fclose(file); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::FILE* file;
};

// A message on the library's log.
void tell(Log& log, const char* text) {
    log.write(text);
}

bool write_all(std::FILE* f, const void* data, std::size_t size) {
    return std::fwrite(data, 1, size, f) == size;
}
bool read_all(std::FILE* f, void* data, std::size_t size) {
    return std::fread(data, 1, size, f) == size;
}

// The frames given to a writer with a budget, kept for the run's two readings:
// each its pixel format, width and height, then its pixels.
class KeptFrames : public FitSource {
  public:
    bool add(const PixelRows& rows, std::size_t bytes) {
        const std::uint64_t head[3] = {static_cast<std::uint64_t>(rows.format), rows.width,
                                       rows.height};
        return write_all(temp_.file, head, sizeof head) && write_all(temp_.file, rows.data, bytes);
    }
    RESULT rewind(Log& log) override {
        if (std::fflush(temp_.file) != 0 || std::fseek(temp_.file, 0, SEEK_SET) != 0) {
            tell(log, "Error: cannot read the frames again\n");
            return R_OPEN_INPUT;
        }
        return R_NOERR;
    }
    RESULT next(FitFrame* frame, Log& log) override {
        std::uint64_t head[3];
        const std::size_t got = std::fread(head, 1, sizeof head, temp_.file);
        if (got == 0 && std::feof(temp_.file)) return R_END_OF_INPUT;
        const std::size_t per = head[0] == PIXELS_GREY ? 1 : 3;
        const std::size_t bytes = got == sizeof head ? per * head[1] * head[2] : 0;
        try {
            pixels_.resize(bytes);
        } catch (const std::bad_alloc&) {
            tell(log, "Error: malloc\n");
            return R_ERROR_MALLOC;
        }
        if (got != sizeof head || !read_all(temp_.file, pixels_.data(), bytes)) {
            tell(log, "Error: cannot read the frames again\n");
            return R_OPEN_INPUT;
        }
        frame->rows = PixelRows{};
        frame->rows.format = static_cast<PixelFormat>(head[0]);
        frame->rows.data = pixels_.data();
        frame->rows.width = static_cast<std::size_t>(head[1]);
        frame->rows.height = static_cast<std::size_t>(head[2]);
        frame->info.needed = frame->info.held = bytes;
        return R_NOERR;
    }

  private:
    TempFile temp_;
    std::vector<std::uint8_t> pixels_;
};

// The run's scratch store.
class TempStore : public FitStore {
  public:
    bool append(std::span<const std::uint8_t> bytes) override {
        if (std::fseek(temp_.file, 0, SEEK_END) != 0 ||
            !write_all(temp_.file, bytes.data(), bytes.size()))
            return false;
        size_ += bytes.size();
        return true;
    }
    bool read(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
        if (offset > size_ || bytes.size() > size_ - offset) return false;
        return std::fseek(temp_.file, static_cast<long>(offset), SEEK_SET) == 0 &&
               read_all(temp_.file, bytes.data(), bytes.size());
    }
    std::uint64_t size() const override { return size_; }

  private:
    TempFile temp_;
    std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Writing.

class Writer {
  public:
    Writer(py::object file, int conversion, int fps, int threshold, int dither,
           std::uint64_t max_bytes)
        : sink_(std::move(file)), budget_(max_bytes) {
        const MovieKind* kind = movie_kind(static_cast<ConversionMode>(conversion));
        if (kind == nullptr) throw py::value_error("no such kind of movie");
        ConvertSettings settings;
        settings.type = kind->frame;
        settings.threshold = threshold;
        settings.dither = static_cast<DitherMode>(dither);
        settings_ = settings;
        convert_.emplace(settings);
        writer_.emplace(sink_, kind->conversion, static_cast<std::uint32_t>(fps), log_.log());
        if (budget_ != 0) kept_.emplace();
    }

    // Appends frames: a C-contiguous uint8 array of (H, W) grey or (H, W, 3)
    // RGB pixels (`many` false), or of N such frames (`many` true). The
    // Python layer has checked the shape and the type.
    void append(const py::array_t<std::uint8_t, py::array::c_style>& pixels, bool many) {
        const InUse in_use(busy_);
        if (closed_ || failed_) throw py::value_error("the writer is closed");
        const py::ssize_t lead = many ? 1 : 0;
        const py::ssize_t count = many ? pixels.shape(0) : 1;
        const bool rgb = pixels.ndim() == lead + 3;
        PixelRows rows;
        // Only the sum of a pixel's three channels counts, so RGB rows go in as
        // the BGR rows they mirror.
        rows.format = rgb ? PIXELS_BGR : PIXELS_GREY;
        rows.height = static_cast<std::size_t>(pixels.shape(lead));
        rows.width = static_cast<std::size_t>(pixels.shape(lead + 1));
        const std::size_t frame_bytes = rows.width * rows.height * (rgb ? 3 : 1);
        const std::uint8_t* data = pixels.data();
        for (py::ssize_t i = 0; i < count; ++i) {
            rows.data = data + static_cast<std::size_t>(i) * frame_bytes;
            RESULT r;
            if (kept_) {
                // With a budget the frames wait for close(), which reads them twice.
                {
                    py::gil_scoped_release unlocked;
                    r = kept_->add(rows, frame_bytes) ? R_NOERR : R_BMP_WRITE_LESS;
                }
                if (r != R_NOERR) {
                    failed_ = true;
                    PyErr_SetString(PyExc_OSError, "the frames cannot be kept for the budget run");
                    throw py::error_already_set();
                }
                ++kept_frames_;
                if (PyErr_CheckSignals() != 0) {
                    failed_ = true;
                    throw py::error_already_set();
                }
                continue;
            }
            {
                py::gil_scoped_release unlocked;
                Monochrome frame;  // the writer takes the bytes it accepts
                r = convert_->convert(rows, &frame, log_.log());
                if (r == R_NOERR) r = writer_->append(std::move(frame));
            }
            if (r != R_NOERR) fail(r);
            try {
                sink_.flush();
                // A KeyboardInterrupt (or another signal's exception) ends a long array at once.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            } catch (...) {
                failed_ = true;
                throw;
            }
        }
    }

    // Ends the movie: the header's frame-size field, the last bytes. Returns
    // the library's warnings ("" when none).
    std::string close() {
        const InUse in_use(busy_);
        if (closed_) return "";
        closed_ = true;
        if (failed_) return "";
        if (kept_ && kept_frames_ > 0) run_budget();
        const RESULT r = writer_->finish();
        sink_.raise_kept();
        sink_.flush();
        std::string warnings = log_.take();
        if (r != R_NOERR) raise_error(r, warnings.empty() ? result_text(r) : warnings, frames());
        return warnings;
    }

    std::int64_t frames() const {
        return kept_ && !ran_ ? kept_frames_ : writer_->figures().frames;
    }
    // What the budget run chose (empty before it ran).
    py::dict budget_figures() const {
        py::dict d;
        if (!ran_) return d;
        d["budget"] = fit_.budget;
        d["natural"] = fit_.natural;
        d["bytes"] = fit_.bytes;
        d["frames"] = fit_.frames;
        d["coded"] = fit_.coded;
        d["in_part"] = fit_.in_part;
        d["longest"] = fit_.longest;
        d["cuts"] = fit_.cuts;
        d["plain"] = fit_.plain;
        return d;
    }
    std::int64_t total() const { return static_cast<std::int64_t>(writer_->figures().total); }
    std::int64_t largest() const { return static_cast<std::int64_t>(writer_->figures().largest); }

  private:
    [[noreturn]] void fail(RESULT r) {
        failed_ = true;
        raise_error(r, message_of(log_, r), frames());
    }

    // The budget run over the kept frames, into the movie writer.
    void run_budget() {
        TempStore store;
        FitOptions options;
        options.message_log = &log_.log();
        RESULT r;
        {
            py::gil_scoped_release unlocked;
            r = kept_->rewind(log_.log());
            if (r == R_NOERR)
                r = fit_run(*kept_, store, settings_, budget_, &*writer_, options, &fit_);
        }
        ran_ = true;
        if (r == R_NOERR) {
            try {
                sink_.flush();
            } catch (...) {
                failed_ = true;
                throw;
            }
            return;
        }
        fail(r);
    }

    Messages log_;
    FileSink sink_;
    std::optional<Converter> convert_;
    std::optional<MovieWriter> writer_;
    ConvertSettings settings_;
    std::uint64_t budget_;            // max_bytes; 0: none
    std::optional<KeptFrames> kept_;  // the frames of a budget run
    std::int64_t kept_frames_ = 0;
    FitFigures fit_;
    bool ran_ = false;  // the budget run is done
    bool closed_ = false;
    bool failed_ = false;  // the movie is lost: close() ends nothing
    bool busy_ = false;
};

// ---------------------------------------------------------------------------
// Reading.

// dots[b][x] for the eight pixels of byte b, the first in bit 7.
struct ByteDots {
    std::uint8_t dots[256][8];
};
constexpr ByteDots make_byte_dots() {
    ByteDots t{};
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned x = 0; x < 8; ++x)
            t.dots[b][x] = static_cast<std::uint8_t>((b >> (7 - x)) & 1u);
    }
    return t;
}
constexpr ByteDots kByteDots = make_byte_dots();

// The shape of one unpacked frame of a movie with this header: the 64 x 48
// dots of a semi-graphic frame, else the picture's pixels.
struct DotShape {
    std::size_t height;
    std::size_t width;
};
DotShape dot_shape(const QRFHeader& h) {
    const MovieKind* kind = movie_kind_of_imagetype(h.imagetype);
    if (kind != nullptr && kind->frame == BITMAP_SEMI) return {SEMI_HEIGHT, SEMI_WIDTH};
    return {h.height, h.width};
}

// One decoded frame as dots of 0 and 1 at `out`, `shape` of them.
void unpack(const QRFHeader& h, const std::uint8_t* frame, DotShape shape, std::uint8_t* out) {
    const MovieKind* kind = movie_kind_of_imagetype(h.imagetype);
    if (kind != nullptr && kind->frame == BITMAP_SEMI) {
        for (int y = 0; y < SEMI_HEIGHT; ++y) {
            const std::uint8_t* cells = frame + (y / SEMI_CELL_HEIGHT) * SEMI_COLUMNS;
            for (int x = 0; x < SEMI_WIDTH; ++x) {
                const SemiPos p = semi_map[y % SEMI_CELL_HEIGHT][x];
                *out++ = (cells[p.offset] >> p.bit) & 1u;
            }
        }
        return;
    }
    const std::size_t line = (shape.width + 7) / 8;
    const std::size_t whole = shape.width / 8;
    for (std::size_t y = 0; y < shape.height; ++y) {
        const std::uint8_t* row = frame + y * line;
        for (std::size_t j = 0; j < whole; ++j) std::memcpy(out + 8 * j, kByteDots.dots[row[j]], 8);
        for (std::size_t x = 8 * whole; x < shape.width; ++x)
            out[x] = (row[x / 8] >> (7 - x % 8)) & 1u;
        out += shape.width;
    }
}

class Reader {
  public:
    // From a file descriptor of the caller's (duplicated; the caller keeps its
    // own), read from where it stands.
    Reader(int fd, bool packed) : packed_(packed) {
        const int own = ::dup(fd);
        if (own < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        file_ = ::fdopen(own, "rb");
        if (file_ == nullptr) {
            ::close(own);
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        if (!in_.attach(file_)) throw std::bad_alloc();
        open();
    }
    // From bytes in memory, kept alive by the reader.
    Reader(py::buffer bytes, bool packed) : packed_(packed) {
        view_ = std::make_unique<py::buffer_info>(bytes.request());
        if (view_->itemsize != 1 || (view_->ndim > 1 && view_->strides.back() != 1) ||
            !PyBuffer_IsContiguous(view_->view(), 'C'))
            throw py::value_error("the movie's bytes must be a contiguous buffer of bytes");
        in_.attach(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view_->ptr),
                                                 static_cast<std::size_t>(view_->size)));
        keep_ = std::move(bytes);
        open();
    }
    ~Reader() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    py::dict header() const {
        const QRFHeader& h = reader_.header();
        py::dict d;
        d["version"] = h.version;
        d["compression"] = h.compression;
        d["imagetype"] = h.imagetype;
        d["fps"] = h.fps;
        d["width"] = h.width;
        d["height"] = h.height;
        d["framesize"] = h.framesize;
        return d;
    }
    std::int64_t frames() const { return reader_.frames(); }
    std::uint64_t frame_size() const { return static_cast<std::uint64_t>(reader_.frame().size); }

    // The next frame (bytes, or an (H, W) array of dots), or None at the
    // movie's clean end.
    py::object next() {
        const InUse in_use(busy_);
        if (done_) return py::none();
        RESULT r;
        {
            py::gil_scoped_release unlocked;
            r = reader_.next();
        }
        if (r == R_END_OF_INPUT) {
            done_ = true;
            return py::none();
        }
        if (r != R_NOERR) fail(r, py::none());
        const Monochrome& f = reader_.frame();
        if (packed_) return py::bytes(reinterpret_cast<const char*>(f.data.get()), frame_size());
        const DotShape shape = dot_shape(reader_.header());
        py::array_t<std::uint8_t> dots({shape.height, shape.width});
        unpack(reader_.header(), f.data.get(), shape, dots.mutable_data());
        return dots;
    }

    // Every frame to the end: bytes (the frames back to back), or an (N, H,
    // W) array of dots. A damaged movie raises with what decoded before it.
    py::object all() {
        const InUse in_use(busy_);
        std::vector<std::uint8_t> frames;
        RESULT r = R_NOERR;
        const std::size_t size = frame_size();
        while (!done_) {
            {
                py::gil_scoped_release unlocked;
                // A few frames at a time, so that a KeyboardInterrupt comes soon.
                for (int i = 0; i < 16 && (r = reader_.next()) == R_NOERR; ++i) {
                    const Monochrome& f = reader_.frame();
                    frames.insert(frames.end(), f.data.get(), f.data.get() + size);
                }
            }
            if (r != R_NOERR) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        done_ = true;
        py::object result = packed_ ? as_bytes(frames) : as_dots(frames);
        if (r != R_NOERR && r != R_END_OF_INPUT) fail(r, result);
        return result;
    }

  private:
    void open() {
        RESULT r;
        {
            py::gil_scoped_release unlocked;  // a pipe may be slow to bring the header
            r = reader_.open();
        }
        if (r == R_READ_HEADER && in_.failed()) {
            PyErr_SetString(PyExc_OSError, "the movie's file cannot be read");
            throw py::error_already_set();
        }
        if (r == R_NOERR) r = reader_.start();
        if (r != R_NOERR) fail(r, py::none());
    }

    [[noreturn]] void fail(RESULT r, py::object frames) {
        done_ = true;
        if (in_.failed()) {
            PyErr_SetString(PyExc_OSError, "the movie's file cannot be read");
            throw py::error_already_set();
        }
        raise_error(r, message_of(log_, r), reader_.frames(), std::move(frames));
    }

    py::object as_bytes(const std::vector<std::uint8_t>& frames) const {
        return py::bytes(reinterpret_cast<const char*>(frames.data()), frames.size());
    }

    py::object as_dots(const std::vector<std::uint8_t>& frames) const {
        const QRFHeader& h = reader_.header();
        const DotShape shape = dot_shape(h);
        const std::size_t size = frame_size();
        const std::size_t n =
            size == 0 ? static_cast<std::size_t>(reader_.frames()) : frames.size() / size;
        py::array_t<std::uint8_t> dots({n, shape.height, shape.width});
        std::uint8_t* out = dots.mutable_data();
        {
            py::gil_scoped_release unlocked;
            for (std::size_t i = 0; i < n; ++i)
                unpack(h, frames.data() + i * size, shape, out + i * shape.height * shape.width);
        }
        return dots;
    }

    Messages log_;
    bool packed_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<py::buffer_info> view_;
    py::object keep_;  // the bytes the reader reads
    ByteReader in_;
    MovieReader reader_{in_, log_.log()};
    bool done_ = false;
    bool busy_ = false;
};

// ---------------------------------------------------------------------------
// The C header. A name that cannot name the array is a bad argument
// (ValueError); a movie that does not decode raises the library's error.

std::string movie_c_header(const py::buffer& movie, const std::string& name,
                           const std::string& source, const std::string& first_line) {
    if (const std::string fault = c_header_name_fault(name); !name.empty() && !fault.empty())
        throw py::value_error(name + " cannot name the array: " + fault);
    const py::buffer_info bytes = movie.request();
    if (bytes.itemsize != 1 || !PyBuffer_IsContiguous(bytes.view(), 'C'))
        throw py::value_error("the movie's bytes must be a contiguous buffer of bytes");
    CHeader made;
    {
        py::gil_scoped_release unlocked;
        made = c_header(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes.ptr),
                                                      static_cast<std::size_t>(bytes.size)),
                        name, source, first_line);
    }
    if (made.code != R_NOERR) raise_error(made.code, made.message, 0);
    return made.text;
}

}  // namespace

PYBIND11_MODULE(_reviruv, m) {
    m.doc() = "The reviruv library's movie writer and reader, for the reviruv package.";
    py::register_exception<InUseError>(m, "InUse", PyExc_RuntimeError);
    m.def("_set_error_class", [](py::object cls) { error_class() = std::move(cls); });
    m.attr("version") = version_string();
    m.def("result_text", [](int code) { return std::string(result_text(code)); });
    m.attr("CONVERT_PBM") = static_cast<int>(CONVERT_PBM);
    m.attr("CONVERT_PBMRAW") = static_cast<int>(CONVERT_PBMRAW);
    m.attr("CONVERT_SEMI") = static_cast<int>(CONVERT_SEMI);
    m.attr("DITHER_NONE") = static_cast<int>(DITHER_NONE);
    m.attr("DITHER_ORDERED") = static_cast<int>(DITHER_ORDERED);
    m.attr("DITHER_DIFFUSION") = static_cast<int>(DITHER_DIFFUSION);
    m.attr("SEMI_WIDTH") = SEMI_WIDTH;
    m.attr("SEMI_HEIGHT") = SEMI_HEIGHT;
    m.def("imagetype", [](int conversion) {
        const MovieKind* kind = movie_kind(static_cast<ConversionMode>(conversion));
        return kind != nullptr ? int{kind->imagetype} : 0;
    });

    m.def("c_header", &movie_c_header);

    py::class_<Writer>(m, "_Writer")
        .def(py::init<py::object, int, int, int, int, std::uint64_t>())
        .def("append", &Writer::append)
        .def("close", &Writer::close)
        .def_property_readonly("frames", &Writer::frames)
        .def_property_readonly("budget_figures", &Writer::budget_figures)
        .def_property_readonly("total", &Writer::total)
        .def_property_readonly("largest", &Writer::largest);

    py::class_<Reader>(m, "_Reader")
        .def(py::init<int, bool>())
        .def(py::init<py::buffer, bool>())
        .def("header", &Reader::header)
        .def("next", &Reader::next)
        .def("all", &Reader::all)
        .def_property_readonly("frames", &Reader::frames)
        .def_property_readonly("frame_size", &Reader::frame_size);
}
