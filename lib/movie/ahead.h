// A frame coded by a movie writer before it is taken: the library's budget
// run learns what a frame takes, then appends it without coding it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "reviruv/movie.h"

namespace reviruv {

// A frame's codes against the frame its writer took last (none before the
// first), with what they were made for: only that writer takes them, only
// before it takes another frame, and only with the same frame's dots.
struct CodedAhead {
    std::vector<std::uint8_t> codes;  // the codes and the end-of-frame code
    const MovieWriter* writer = nullptr;
    std::int32_t after = -1;             // the frames the writer had taken
    const std::uint8_t* dots = nullptr;  // the frame's dots, unchanged since
    std::int32_t size = -1;

    std::uint64_t bytes() const { return codes.size(); }
};

struct WriterAhead {
    // Codes `frame` as the writer's next: R_NOERR, or R_ERROR_MALLOC with its
    // message. `out` keeps its room from one frame to the next.
    static RESULT code(MovieWriter& writer, const Monochrome& frame, CodedAhead* out) {
        return writer.code_ahead(frame, out);
    }
    // Appends `frame` with the codes `ahead` holds for it, as append(frame)
    // would write it: the same bytes and figures. A frame refused as append
    // refuses it, or whose codes were made by another writer, against
    // another frame than the last, or for other dots, is refused with
    // R_INVALID_IMAGETYPE and stays the caller's.
    static RESULT append(MovieWriter& writer, Monochrome&& frame, const CodedAhead& ahead) {
        return writer.append_ahead(std::move(frame), ahead);
    }
};

}  // namespace reviruv
