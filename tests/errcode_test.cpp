#include "errcode/errcode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "kit/kit.h"

using namespace reviruv;

// The codes run from 0 to RESULT_COUNT - 1, each with a text of its own
// (the texts themselves are checked where the tool prints them, in the
// command-line tests); any other value reads as the last code's text.
TEST(ErrorMessages, EveryCodeHasATextOfItsOwn) {
    EXPECT_EQ(static_cast<int>(R_ERR_UNKNOWN), RESULT_COUNT - 1);
    std::set<std::string> seen;
    for (int code = 0; code < RESULT_COUNT; ++code) {
        SCOPED_TRACE(code);
        ASSERT_NE(result_text(code), nullptr);
        EXPECT_STRNE(result_text(code), "");
        EXPECT_EQ(result_text(code), ERROR_MESSAGES[code]);
        EXPECT_TRUE(seen.insert(result_text(code)).second) << "a text of two codes";
    }
    for (const int outside : {-2, -1, RESULT_COUNT, 1000}) {
        SCOPED_TRACE(outside);
        EXPECT_STREQ(result_text(outside), result_text(R_ERR_UNKNOWN));
    }
    EXPECT_EQ(static_cast<int>(R_END_OF_INPUT), -1);
    EXPECT_EQ(static_cast<int>(R_FINISHED), -2);
}

// The texts as the library gives them to every front end (the tool prints
// only some of them; the page shows any code's).
TEST(ErrorMessages, TextsOfTheCodes) {
    struct Row {
        RESULT code;
        const char* text;
    };
    const Row rows[] = {
        {R_NOERR, "R_NOERR"},
        {R_USAGE, "R_USAGE"},
        {R_OPTION_UNKNOW, "Unknown option"},
        {R_OPTION_CONFLICT, "Conflict options"},
        {R_OPTION_TOOMUCHFILES, "Too much files specified"},
        {R_OPEN_INPUT, "File open error for input"},
        {R_OPEN_OUTPUT, "File open error for output"},
        {R_OPTION_ILLEGAL_MODE, "Unknown compression mode"},
        {R_READ_HEADER, "Error on reading header"},
        {R_WRITE_HEADER, "Error on writing header"},
        {R_MISMATCH_HEADER, "Header mismatch"},
        {R_ERROR_MALLOC, "Malloc error"},
        {R_INVALID_IMAGETYPE, "Invalid image type"},
        {R_QRF_EOF, "Unexpected end of file"},
        {R_QRF_DEC_FRAME, "Attempted frame expansion on the first frame"},
        {R_QRF_DEC_SIZE_OVER, "Frame size over on decoding"},
        {R_QRF_DEC_SIZE_SHORT, "Frame size shortage on decoding"},
        {R_QRF_ILLEGAL_LENGTH, "Unexpected second byte"},
        {R_BMP_NOTBITMAP, "Illegal bitmap file header"},
        {R_BMP_COLORDEPTH, "Unsupported bitmap color depth"},
        {R_BMP_WRITE_LESS, "Error on writing bitmap file"},
        {R_ERR_UNKNOWN, "Unknown error"},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(RESULT_COUNT));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].text);
        EXPECT_EQ(static_cast<int>(rows[i].code), static_cast<int>(i));
        EXPECT_STREQ(ERROR_MESSAGES[rows[i].code], rows[i].text);
        EXPECT_STREQ(result_text(rows[i].code), rows[i].text);
    }
    EXPECT_EQ(static_cast<int>(R_END_OF_INPUT), -1);
    EXPECT_STREQ(result_text(-1), "Unknown error");
    EXPECT_STREQ(result_text(22), "Unknown error");
}

// A log that counts what reaches it; `keeps` is what enabled() answers.
class CountingLog : public Log {
  public:
    explicit CountingLog(bool keeps) : Log(keeps) {}
    void write(std::string_view text) override {
        ++writes;
        text_.append(text);
    }
    int writes = 0;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

TEST(Say, DiscardedLogFormatsNothing) {
    // A null log is a discarded log: the call must simply return.
    say(nullptr, "%s %d\n", "ignored", 1);
    // A log that keeps nothing is handed over as none, and Log::print asks it too.
    CountingLog off(false);
    say(active(off), "%s\n", "ignored");
    off.print("%s\n", "ignored");
    EXPECT_EQ(off.writes, 0);
    FileLog no_stream(nullptr);
    EXPECT_EQ(active(no_stream), nullptr);
    no_stream.print("nothing %d\n", 1);  // no stream to write to, no crash
}

TEST(Say, EveryLogGetsTheSameText) {
    testkit::Capture file;
    FileLog to_file(file.get());
    StringLog to_string;
    CountingLog counted(true);
    // Longer than the formatting buffer on the stack: the message still comes whole.
    const std::string name(3000, 'n');
    for (Log* log : std::initializer_list<Log*>{&to_file, &to_string, &counted}) {
        say(active(*log), "frame=%d, code=%d\n", 3, 0);
        log->print("name: %s\n", name.c_str());
    }
    const std::string want = "frame=3, code=0\nname: " + name + "\n";
    EXPECT_EQ(file.text(), want);
    EXPECT_EQ(to_string.text(), want);
    EXPECT_EQ(counted.text(), want);
    EXPECT_EQ(counted.writes, 2) << "one write a message";
    to_string.clear();
    EXPECT_EQ(to_string.text(), "");
}

TEST(Say, MallocFailureIsOneLineAndItsCode) {
    StringLog log;
    EXPECT_EQ(malloc_failed(&log), R_ERROR_MALLOC);
    EXPECT_EQ(log.text(), "Error: malloc\n");
    EXPECT_EQ(malloc_failed(nullptr), R_ERROR_MALLOC) << "discarded under -q, same code";
}
