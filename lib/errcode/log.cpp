#include "reviruv/log.h"

#include <cstdarg>
#include <new>

#include "errcode/errcode.h"

namespace reviruv {

void log_vprint(Log& log, const char* format, std::va_list args) {
    char small[512];
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        log.write(std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    try {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.pop_back();
        log.write(text);
    } catch (const std::bad_alloc&) {
        log.write(std::string_view(small, sizeof small - 1));  // the part that could be had
    }
    va_end(again);
}

constinit FileLog no_log;

void Log::print(const char* format, ...) {
    if (!enabled()) return;
    std::va_list args;
    va_start(args, format);
    log_vprint(*this, format, args);
    va_end(args);
}

void FileLog::write(std::string_view text) {
    if (file_ != nullptr && !text.empty()) std::fwrite(text.data(), 1, text.size(), file_);
}

void StringLog::write(std::string_view text) {
    try {
        text_.append(text);
    } catch (const std::bad_alloc&) {
        // The messages are the caller's to read; a log that cannot grow keeps what it has.
    }
}

}  // namespace reviruv
