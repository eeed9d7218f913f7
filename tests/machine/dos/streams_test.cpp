/*
 * Tests the DOS stream calls by preparing a host file, working on it through a DosFile and
 * comparing the text delivered or the raw bytes left on the host. Text modes turn CR LF into LF on
 * reading, LF into CR LF on writing and stop at Ctrl-Z, while binary modes pass bytes through.
 * Positions count raw bytes in either mode. Reads, writes and seeks on a stream share one
 * position, so several tests mix them. Small writes wait in a buffer, so the host file is normally
 * compared after a close or another call that sends them out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "machine/runtime.h"
#include "tests/machine/drive_fixture.h"

namespace {

class StreamsTest : public DriveCTest {
protected:
    // Every character up to the end, as the stream delivers them.
    static std::string read_all(DosFile* f, int (*get)(DosFile*) = dos_fgetc)
    {
        std::string text;
        // The value stays an int until it has been compared, because byte 0xFF is data and must
        // not be taken for dos_eof.
        for (int c = get(f); c != dos_eof; c = get(f))
            text += char(c);
        return text;
    }

    // Writes the file afresh on each call, so one test can read the same bytes through two
    // getters. The explicit check and return stand in for ASSERT_NE, which GoogleTest allows only
    // in functions that return void.
    std::string read_through(const char* mode, const std::string& bytes, int (*get)(DosFile*) = dos_fgetc)
    {
        write_file(host("IN.TXT"), bytes);
        DosFile* f = dos_fopen("IN.TXT", mode);
        EXPECT_NE(f, nullptr);
        if (!f)
            return {};
        std::string text = read_all(f, get);
        EXPECT_TRUE(dos_feof(f));
        dos_fclose(f);
        return text;
    }

    std::string written_through(const char* mode, const std::string& text)
    {
        DosFile* f = dos_fopen("OUT.TXT", mode);
        EXPECT_NE(f, nullptr);
        if (!f)
            return {};
        EXPECT_EQ(dos_fputs(text.c_str(), f), 0);
        // The close comes before the file is read back, since it sends out what is still buffered.
        EXPECT_EQ(dos_fclose(f), 0);
        return read_file(host("OUT.TXT"));
    }
};

struct ReadCase {
    const char* name;
    const char* mode;
    // These are std::string because a case may contain a NUL, which would end a plain C string.
    std::string bytes;
    std::string delivered;
};

class StreamReadTest : public StreamsTest, public ::testing::WithParamInterface<ReadCase> { };

TEST_P(StreamReadTest, DeliversTheBytesOfItsMode)
{
    EXPECT_EQ(read_through(GetParam().mode, GetParam().bytes), GetParam().delivered);
    // The second pass goes through dos_getc, which can take characters without a call and so has
    // to apply the same translation. The lambda turns it into a function that can be passed along.
    EXPECT_EQ(read_through(GetParam().mode, GetParam().bytes, [](DosFile* f) { return dos_getc(f); }),
              GetParam().delivered)
        << "through getc";
}

// Only a CR directly before an LF is dropped: in "a\r\r\nb" the first CR is followed by another CR
// and stays, the second goes, which gives "a\r\nb". With 4095 characters in front, the CR is byte
// 4096 and the LF the first byte after a 4096-byte block, so the pair must be recognised across a
// refill. In the last case nothing follows the CR, and it has to be delivered rather than held
// back.
INSTANTIATE_TEST_SUITE_P(Modes, StreamReadTest,
                         ::testing::Values(ReadCase{"text_crlf_is_lf", "r", "one\r\ntwo\r\n", "one\ntwo\n"},
                                           ReadCase{"text_default", "r", "a\r\n", "a\n"},
                                           ReadCase{"text_lone_cr_stays", "rt", "a\rb\r", "a\rb\r"},
                                           ReadCase{"text_cr_cr_lf", "rt", "a\r\r\nb", "a\r\nb"},
                                           ReadCase{"text_bare_lf", "rt", "a\nb", "a\nb"},
                                           ReadCase{"text_ctrl_z_ends", "rt",
                                                    "ab\x1A"
                                                    "cd\r\n",
                                                    "ab"},
                                           ReadCase{"binary_untouched", "rb", std::string("a\r\n\x1A\0\xFF", 6),
                                                    std::string("a\r\n\x1A\0\xFF", 6)},
                                           ReadCase{"text_crlf_across_the_buffer", "rt",
                                                    std::string(4095, 'x') + "\r\ny", std::string(4095, 'x') + "\ny"},
                                           ReadCase{"text_cr_last_in_buffer_and_file", "rt",
                                                    std::string(4095, 'x') + "\r", std::string(4095, 'x') + "\r"}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(StreamsTest, CtrlZStaysTheEndOnEveryRead)
{
    // The literal is split because 'c' and 'd' are hex digits and would otherwise be read as part
    // of the \x escape.
    write_file(host("IN.TXT"),
               "ab\x1A"
               "cd");
    DosFile* f = dos_fopen("IN.TXT", "r");
    ASSERT_NE(f, nullptr);
    char line[20];
    ASSERT_NE(dos_fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(dos_fgets(line, sizeof line, f), nullptr);
    EXPECT_EQ(dos_fgetc(f), dos_eof);
    EXPECT_TRUE(dos_feof(f));
    // The position stays on the Ctrl-Z at offset 2. It isn't consumed, so later reads meet it
    // again and "cd" is never delivered.
    EXPECT_EQ(dos_ftell(f), 2);
    dos_fclose(f);
}

struct WriteCase {
    const char* name;
    const char* mode;
    std::string text;
    std::string bytes;
};

class StreamWriteTest : public StreamsTest, public ::testing::WithParamInterface<WriteCase> { };

TEST_P(StreamWriteTest, WritesTheBytesOfItsMode)
{
    EXPECT_EQ(written_through(GetParam().mode, GetParam().text), GetParam().bytes);
}

// A CR written in text mode gets no LF added, and binary mode adds nothing to an LF. The long case
// grows from 5000 to 10000 bytes, so the expansion has to go on correctly when the buffer fills up
// in the middle.
INSTANTIATE_TEST_SUITE_P(Modes, StreamWriteTest,
                         ::testing::Values(WriteCase{"text_lf_is_crlf", "w", "one\ntwo\n", "one\r\ntwo\r\n"},
                                           WriteCase{"text_cr_untouched", "wt", "a\rb", "a\rb"},
                                           WriteCase{"binary_untouched", "wb", "a\nb\r\n", "a\nb\r\n"},
                                           WriteCase{"text_longer_than_the_buffer", "w", std::string(5000, '\n'),
                                                     [] {
                                                         std::string s;
                                                         for (int i = 0; i < 5000; ++i)
                                                             s += "\r\n";
                                                         return s;
                                                     }()}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(StreamsTest, FormattedAndCharacterOutputInTextMode)
{
    DosFile* f = dos_fopen("OUT.TXT", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_fprintf(f, "%s %d\n", "line", 1), 7);
    EXPECT_EQ(dos_fputc('\n', f), '\n');
    // Only the low byte is written, and it comes back as a positive value: 0x1FF gives 0xFF, not a
    // negative number that could look like dos_eof.
    EXPECT_EQ(dos_fputc(0x1FF, f), 0xFF);
    dos_fclose(f);
    EXPECT_EQ(read_file(host("OUT.TXT")), "line 1\r\n\r\n\xFF");
}

struct FgetsCase {
    const char* name;
    // The size passed to dos_fgets, which includes room for the terminator.
    int size;
    std::vector<std::string> lines;  // what each call gives until nullptr
};

class FgetsTest : public StreamsTest, public ::testing::WithParamInterface<FgetsCase> { };

TEST_P(FgetsTest, SplitsAtLineFeedsAndTheBound)
{
    write_file(host("IN.TXT"), "abcdef\r\nxy");
    DosFile* f = dos_fopen("IN.TXT", "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    char buf[16];
    std::fill(std::begin(buf), std::end(buf), '#');
    // The limit of 10 ends the loop even if dos_fgets kept returning empty lines, as it might with
    // a size of 1.
    while (got.size() < 10 && dos_fgets(buf, GetParam().size, f))
        got.push_back(buf);
    EXPECT_EQ(got, GetParam().lines);
    EXPECT_EQ(buf[GetParam().size], '#');  // nothing beyond the bound
    dos_fclose(f);
}

// The first line is 7 characters with its LF. Size 8 just holds it with the terminator, while size
// 7 takes "abcdef" and leaves the LF to be a line of its own. Size 4 gives three characters at a
// time: "abc", "def", then the LF, where a line ends even though there is room left. Size 1 has no
// room for a character and gives null at once.
INSTANTIATE_TEST_SUITE_P(Bounds, FgetsTest,
                         ::testing::Values(FgetsCase{"whole_lines", 10, {"abcdef\n", "xy"}},
                                           FgetsCase{"line_feed_just_fits", 8, {"abcdef\n", "xy"}},
                                           FgetsCase{"line_feed_left_over", 7, {"abcdef", "\n", "xy"}},
                                           FgetsCase{"short_buffer", 4, {"abc", "def", "\n", "xy"}},
                                           FgetsCase{"room_for_nothing", 1, {}}),
                         [](const ::testing::TestParamInfo<FgetsCase>& info) { return std::string(info.param.name); });

TEST_F(StreamsTest, FgetsAtTheEndGivesNullAndSetsEof)
{
    write_file(host("IN.TXT"), "");
    DosFile* f = dos_fopen("IN.TXT", "r");
    ASSERT_NE(f, nullptr);
    char buf[8];
    // Even an empty file isn't at its end until a read has run into it.
    EXPECT_FALSE(dos_feof(f));
    EXPECT_EQ(dos_fgets(buf, sizeof buf, f), nullptr);
    EXPECT_TRUE(dos_feof(f));
    dos_fclose(f);
}

// A field read from a line the file lacks keeps what it held.
TEST_F(StreamsTest, FgetsAtTheEndLeavesTheBufferAsItWas)
{
    // The end is met in three ways: in an empty file, after a complete line and after a line
    // without a line feed.
    for (const char* content : {"", "last\r\n", "last"}) {
        write_file(host("IN.TXT"), content);
        DosFile* f = dos_fopen("IN.TXT", "r");
        ASSERT_NE(f, nullptr);
        char buf[8];
        // An empty file has no first line to take. The others need it read, so that the next call
        // starts at the end.
        if (*content) {
            ASSERT_NE(dos_fgets(buf, sizeof buf, f), nullptr);
        }
        // Puts known text over the line just read, so that even a lone terminator written by the
        // failing call would show.
        std::strcpy(buf, "kept");
        EXPECT_EQ(dos_fgets(buf, sizeof buf, f), nullptr) << content;
        EXPECT_STREQ(buf, "kept") << content;
        dos_fclose(f);
    }
}

TEST_F(StreamsTest, AppendWritesAtTheEndWhateverTheSeek)
{
    write_file(host("LOG.TXT"), "old\r\n");
    DosFile* f = dos_fopen("LOG.TXT", "a+");
    ASSERT_NE(f, nullptr);
    // Append mode starts at the end, after the 5 raw bytes of "old" and its CR LF.
    EXPECT_EQ(dos_ftell(f), 5);
    ASSERT_EQ(dos_fseek(f, 0, dos_seek_set), 0);
    EXPECT_EQ(dos_fgetc(f), 'o');
    // The position is 1 after the read, yet the text has to land behind the old contents.
    dos_fputs("new\n", f);
    ASSERT_EQ(dos_fseek(f, 0, dos_seek_set), 0);
    EXPECT_EQ(read_all(f), "old\nnew\n");
    dos_fclose(f);

    f = dos_fopen("LOG.TXT", "a");
    ASSERT_NE(f, nullptr);
    dos_fputs("more\n", f);
    dos_fclose(f);
    EXPECT_EQ(read_file(host("LOG.TXT")), "old\r\nnew\r\nmore\r\n");
}

TEST_F(StreamsTest, AppendCreatesAMissingFile)
{
    DosFile* f = dos_fopen("KELV.LOG", "a");
    ASSERT_NE(f, nullptr);
    dos_fputs("entry\n", f);
    dos_fclose(f);
    EXPECT_EQ(read_file(host("KELV.LOG")), "entry\r\n");
}

// After the seek to 2, "XY" replaces 'c' and 'd' and leaves the position at 4. Reading 'e' moves
// it to 5, where 'Z' replaces 'f', giving "abXYeZ". The file keeps its length throughout.
TEST_F(StreamsTest, UpdateModeOverwritesInPlace)
{
    write_file(host("DATA.DAT"), "abcdef");
    DosFile* f = dos_fopen("DATA.DAT", "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_fgetc(f), 'a');
    ASSERT_EQ(dos_fseek(f, 2, dos_seek_set), 0);
    dos_fputs("XY", f);
    EXPECT_EQ(dos_ftell(f), 4);
    // Switching to reading without a seek is handled: the next byte follows.
    EXPECT_EQ(dos_fgetc(f), 'e');
    dos_fputc('Z', f);
    dos_fclose(f);
    EXPECT_EQ(read_file(host("DATA.DAT")), "abXYeZ");
}

// What getc takes without a call is taken for every other call on the
// stream: its place, what a write overwrites, what a seek starts from.
TEST_F(StreamsTest, GetcKeepsThePlaceForTheOtherCalls)
{
    // By raw offset, 'c' is at 4, 'd' at 5, 'e' at 6 and the second CR at 7. The position after
    // "cd" is therefore 6, although only five characters have been delivered.
    write_file(host("DATA.TXT"), "ab\r\ncde\r\nef");
    DosFile* f = dos_fopen("DATA.TXT", "r+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_getc(f), 'a');
    EXPECT_EQ(dos_getc(f), 'b');
    char line[8];
    ASSERT_NE(dos_fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "\n");
    EXPECT_EQ(dos_getc(f), 'c');
    EXPECT_EQ(dos_getc(f), 'd');
    EXPECT_EQ(dos_ftell(f), 6);
    EXPECT_EQ(dos_getc(f), 'e');
    // Going back by one from 7 gives 6, so 'X' replaces the 'e'. A seek that started from where
    // the buffer was filled to would land elsewhere.
    ASSERT_EQ(dos_fseek(f, -1, dos_seek_cur), 0);
    dos_fputc('X', f);
    ASSERT_EQ(dos_fseek(f, 4, dos_seek_set), 0);
    EXPECT_EQ(dos_getc(f), 'c');
    EXPECT_EQ(dos_getc(f), 'd');
    // The position is 6 again, so 'Y' replaces the 'X' written before. Reading then goes on with
    // the CR LF at 7.
    dos_fputc('Y', f);
    EXPECT_EQ(read_all(f, [](DosFile* s) { return dos_getc(s); }), "\nef");
    EXPECT_TRUE(dos_feof(f));
    EXPECT_EQ(dos_fclose(f), 0);
    EXPECT_EQ(read_file(host("DATA.TXT")), "ab\r\ncdY\r\nef");
    EXPECT_EQ(dos_getc(nullptr), dos_eof);
}

TEST_F(StreamsTest, TruncatingUpdateModeEmptiesAndReadsBack)
{
    write_file(host("DATA.DAT"), "old contents");
    DosFile* f = dos_fopen("DATA.DAT", "w+b");
    ASSERT_NE(f, nullptr);
    // Nothing is left of the old contents after the open. Having met the end here must not keep
    // the stream from being written to next.
    EXPECT_EQ(dos_fgetc(f), dos_eof);
    dos_fputs("new", f);
    ASSERT_EQ(dos_fseek(f, 0, dos_seek_set), 0);
    EXPECT_EQ(read_all(f), "new");
    dos_fclose(f);
    EXPECT_EQ(read_file(host("DATA.DAT")), "new");
}

TEST_F(StreamsTest, TellAndSeekUseRawPositionsInTextMode)
{
    write_file(host("IN.TXT"), "a\r\nb\r\nc");
    DosFile* f = dos_fopen("IN.TXT", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_fgetc(f), 'a');
    EXPECT_EQ(dos_fgetc(f), '\n');
    EXPECT_EQ(dos_ftell(f), 3);
    // The file is 7 bytes long, so one before the end is 6, the 'c'.
    ASSERT_EQ(dos_fseek(f, -1, dos_seek_end), 0);
    EXPECT_EQ(dos_ftell(f), 6);
    EXPECT_EQ(dos_fgetc(f), 'c');
    EXPECT_EQ(dos_fgetc(f), dos_eof);
    EXPECT_TRUE(dos_feof(f));
    // From 7 this goes back to 4, the CR of the second pair, which is delivered as one LF. A
    // successful seek also clears the end-of-file state.
    ASSERT_EQ(dos_fseek(f, -3, dos_seek_cur), 0);
    EXPECT_FALSE(dos_feof(f));
    EXPECT_EQ(dos_fgetc(f), '\n');
    // A position before the start of the file is refused.
    EXPECT_EQ(dos_fseek(f, -10, dos_seek_set), -1);
    dos_fclose(f);
}

TEST_F(StreamsTest, LargeBinaryTransfersRoundTrip)
{
    std::string bytes;
    // Steps of 7 run through all 256 byte values, CR, LF and Ctrl-Z among them, so any translation
    // in binary mode would show.
    for (int i = 0; i < 10000; ++i)
        bytes += char(i * 7);
    DosFile* f = dos_fopen("BIG.DAT", "w+b");
    ASSERT_NE(f, nullptr);
    // A small write goes first so that the large one finds something already buffered and has to
    // come out behind it.
    EXPECT_EQ(dos_fwrite(bytes.data(), 1, 10, f), 10u);
    EXPECT_EQ(dos_fwrite(bytes.data() + 10, 1, bytes.size() - 10, f), bytes.size() - 10);
    ASSERT_EQ(dos_fseek(f, 0, dos_seek_set), 0);
    std::string back(bytes.size() + 10, '\0');
    EXPECT_EQ(dos_fread(back.data(), 1, 3, f), 3u);
    // More is asked for than remains: 3 bytes are already taken, so 9997 come back and the end is
    // noted. The small read before it leaves a partly used buffer that has to be emptied first.
    EXPECT_EQ(dos_fread(back.data() + 3, 1, back.size() - 3, f), bytes.size() - 3);
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(dos_feof(f));
    dos_fclose(f);
    EXPECT_EQ(read_file(host("BIG.DAT")), bytes);
}

TEST_F(StreamsTest, LargeWriteLandsAtTheStreamPosition)
{
    write_file(host("BIG.DAT"), std::string(20000, 'a'));
    DosFile* f = dos_fopen("BIG.DAT", "r+b");
    ASSERT_NE(f, nullptr);
    // Reading one byte may fetch a whole block from the host, so the host's position can be far
    // ahead of the stream's. The write must start at 1, which puts its end at 5001 and leaves
    // 14999 of the old bytes.
    EXPECT_EQ(dos_fgetc(f), 'a');
    // Straight from reading to writing: the write goes where reading stopped.
    std::string b(5000, 'b');
    EXPECT_EQ(dos_fwrite(b.data(), 1, b.size(), f), b.size());
    EXPECT_EQ(dos_ftell(f), 5001);
    EXPECT_EQ(dos_fgetc(f), 'a');
    dos_fclose(f);
    EXPECT_EQ(read_file(host("BIG.DAT")), "a" + b + std::string(14999, 'a'));
}

TEST_F(StreamsTest, FreadCountsWholeItemsOnly)
{
    write_file(host("REC.DAT"), std::string(10, 'r'));
    DosFile* f = dos_fopen("REC.DAT", "rb");
    ASSERT_NE(f, nullptr);
    char record[4];
    EXPECT_EQ(dos_fread(record, 4, 1, f), 1u);
    EXPECT_EQ(dos_fread(record, 4, 1, f), 1u);
    // Two items use 8 of the 10 bytes. The 2 that remain don't make a third, so the count is 0 and
    // the end is reached.
    EXPECT_EQ(dos_fread(record, 4, 1, f), 0u);
    EXPECT_TRUE(dos_feof(f));
    dos_fclose(f);
}

TEST_F(StreamsTest, FlushWritesOutWhatIsBuffered)
{
    DosFile* f = dos_fopen("DATA.DAT", "wb");
    ASSERT_NE(f, nullptr);
    dos_fputs("record", f);
    // Finding the file still empty proves that the text is waiting in the buffer, without which
    // the flush would show nothing.
    EXPECT_EQ(read_file(host("DATA.DAT")), "");
    EXPECT_EQ(dos_fflush(f), 0);
    EXPECT_EQ(read_file(host("DATA.DAT")), "record");
    dos_fclose(f);
}

// What is still buffered goes out first, so that the cut is the last word.
TEST_F(StreamsTest, ChsizeCutsBackAndExtends)
{
    write_file(host("DATA.DAT"), "0123456789");
    DosFile* f = dos_fopen("DATA.DAT", "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dos_fseek(f, 0, dos_seek_end), 0);
    // The text waits in the buffer for offset 10. If it were written after the cut to 4, it would
    // make the file long again.
    dos_fputs("tail", f);
    EXPECT_EQ(dos_chsize(f, 4), 0);
    EXPECT_EQ(read_file(host("DATA.DAT")), "0123");
    EXPECT_EQ(dos_chsize(f, 6), 0);
    // Extending fills with zero bytes, so the expected string needs its length given to hold them.
    EXPECT_EQ(read_file(host("DATA.DAT")), std::string("0123\0\0", 6));
    EXPECT_EQ(dos_chsize(f, -1), -1);
    dos_fclose(f);
    DosFile* reading = dos_fopen("DATA.DAT", "rb");
    ASSERT_NE(reading, nullptr);
    // A stream opened for reading can't change the size, and the file keeps its 6 bytes.
    EXPECT_EQ(dos_chsize(reading, 0), -1);
    EXPECT_EQ(dos_errno(), dos_error_access_denied);
    dos_fclose(reading);
    EXPECT_EQ(read_file(host("DATA.DAT")).size(), 6u);
}

TEST_F(StreamsTest, ReadAfterSeekSeesWhatOthersWrote)
{
    write_file(host("DATA.DAT"), "0123456789");
    DosFile* f = dos_fopen("DATA.DAT", "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_fgetc(f), '0');
    // The file changes behind the stream, which may still hold the old digits from its first read.
    // The seek has to drop them, or the next read would give '5' and not 'f'.
    write_file(host("DATA.DAT"), "abcdefghij");
    ASSERT_EQ(dos_fseek(f, 5, dos_seek_set), 0);
    EXPECT_EQ(dos_fgetc(f), 'f');
    dos_fclose(f);
}

struct OpenErrorCase {
    const char* name;
    const char* path;
    const char* mode;
    int error;
};

class OpenErrorTest : public StreamsTest, public ::testing::WithParamInterface<OpenErrorCase> { };

TEST_P(OpenErrorTest, FailsWithTheDosError)
{
    // Both exist in each case, so the outcome depends on the path and mode alone.
    write_file(host("THERE.TXT"), "x");
    make_dir("SUBDIR");
    EXPECT_EQ(dos_fopen(GetParam().path, GetParam().mode), nullptr);
    EXPECT_EQ(dos_errno(), GetParam().error);
}

// A missing last part gives file not found, while a missing directory, an unmapped drive or a file
// used as a directory gives path not found, even when the mode would create the file. An unknown
// mode gives 12 although the file exists, and "rq" shows that letters after a valid first one are
// checked too.
INSTANTIATE_TEST_SUITE_P(
    Errors, OpenErrorTest,
    ::testing::Values(OpenErrorCase{"missing_file", "MISSING.TXT", "r", dos_error_file_not_found},
                      OpenErrorCase{"update_of_missing_file", "MISSING.TXT", "r+b", dos_error_file_not_found},
                      OpenErrorCase{"missing_directory", "NODIR\\FILE.TXT", "r", dos_error_path_not_found},
                      OpenErrorCase{"create_in_missing_directory", "NODIR\\FILE.TXT", "w", dos_error_path_not_found},
                      OpenErrorCase{"unmapped_drive", "Q:\\FILE.TXT", "w", dos_error_path_not_found},
                      OpenErrorCase{"directory", "SUBDIR", "r", dos_error_not_regular_file},
                      OpenErrorCase{"file_as_directory", "THERE.TXT\\X", "r", dos_error_path_not_found},
                      OpenErrorCase{"bad_mode", "THERE.TXT", "x", 12},
                      OpenErrorCase{"bad_mode_suffix", "THERE.TXT", "rq", 12}),
    [](const ::testing::TestParamInfo<OpenErrorCase>& info) { return std::string(info.param.name); });

TEST_F(StreamsTest, CreateNewRefusesAnExistingFile)
{
    DosFile* f = dos_fcreate_new("NEW.DAT", "wb", dos_share_deny_none);
    ASSERT_NE(f, nullptr);
    dos_fputs("first", f);
    dos_fclose(f);
    // An ordinary open with this mode would empty the file. Here it has to fail first and leave
    // "first" in place.
    EXPECT_EQ(dos_fcreate_new("NEW.DAT", "w+b", dos_share_deny_none), nullptr);
    EXPECT_EQ(dos_errno(), dos_error_file_exists);
    EXPECT_EQ(read_file(host("NEW.DAT")), "first");
}

// A stream refuses what its mode doesn't include, with dos_eof from the character calls and null
// from dos_fgets. The input file is compared after closing, so a refused character that had stayed
// in the buffer would show.
TEST_F(StreamsTest, WrongDirectionFails)
{
    write_file(host("IN.TXT"), "abc");
    DosFile* in = dos_fopen("IN.TXT", "r");
    DosFile* out = dos_fopen("OUT.TXT", "w");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dos_fputc('x', in), dos_eof);
    EXPECT_EQ(dos_errno(), dos_error_access_denied);
    EXPECT_EQ(dos_fputs("x", in), dos_eof);
    EXPECT_EQ(dos_fgetc(out), dos_eof);
    char buf[4];
    EXPECT_EQ(dos_fgets(buf, sizeof buf, out), nullptr);
    dos_fclose(in);
    dos_fclose(out);
    EXPECT_EQ(read_file(host("IN.TXT")), "abc");
}

TEST_F(StreamsTest, HandlesStartAtFiveAndAreReused)
{
    DosFile* a = dos_fopen("A.DAT", "wb");
    DosFile* b = dos_fopen("B.DAT", "wb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // DOS gives handles 0 to 4 to its standard devices, so the first file gets 5.
    EXPECT_EQ(dos_fileno(a), 5);
    EXPECT_EQ(dos_fileno(b), 6);
    dos_fclose(a);
    DosFile* c = dos_fopen("C.DAT", "wb");
    // The lowest free handle is used: 5 is free again while 6 is still taken.
    EXPECT_EQ(dos_fileno(c), 5);
    dos_fcloseall();
    DosFile* d = dos_fopen("D.DAT", "wb");
    EXPECT_EQ(dos_fileno(d), 5);
    dos_fclose(d);
}

// Neither stream is closed by itself, so the translated text can only reach the host through the
// common close.
TEST_F(StreamsTest, CloseAllWritesEveryStreamOut)
{
    DosFile* a = dos_fopen("A.TXT", "w");
    DosFile* b = dos_fopen("B.TXT", "w");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    dos_fputs("a\n", a);
    dos_fputs("b\n", b);
    dos_fcloseall();
    EXPECT_EQ(read_file(host("A.TXT")), "a\r\n");
    EXPECT_EQ(read_file(host("B.TXT")), "b\r\n");
}

// What two openers of one file ask for, each with its access and with what it denies to others.
// second_opens says whether they can coexist.
struct ShareCase {
    const char* name;
    const char* first_mode;
    int first_share;
    const char* second_mode;
    int second_share;
    bool second_opens;
};

class ShareModeTest : public StreamsTest, public ::testing::WithParamInterface<ShareCase> { };

TEST_P(ShareModeTest, DenyModesExcludeEachOther)
{
    write_file(host("SHARED.DAT"), "data");
    const ShareCase& c = GetParam();
    DosFile* first = dos_fsopen("SHARED.DAT", c.first_mode, c.first_share);
    ASSERT_NE(first, nullptr);
    DosFile* second = dos_fsopen("SHARED.DAT", c.second_mode, c.second_share);
    EXPECT_EQ(second != nullptr, c.second_opens);
    if (!second) {
        EXPECT_EQ(dos_errno(), dos_error_sharing_violation);
    }
    // Closes whichever streams did open, so that a refused second one needs no handling of its
    // own.
    dos_fcloseall();
    EXPECT_EQ(read_file(host("SHARED.DAT")), "data");
}

// The check works in both directions: neither side may want an access that the other denies. Two
// readers that deny writing get along. A writer excludes a later reader that denies writing,
// although the reader itself wants nothing forbidden, and a first open that denies reading stops
// any second reader.
INSTANTIATE_TEST_SUITE_P(
    Shares, ShareModeTest,
    ::testing::Values(
        ShareCase{"deny_none_twice", "r+b", dos_share_deny_none, "r+b", dos_share_deny_none, true},
        ShareCase{"deny_all_twice", "rb", dos_share_deny_all, "rb", dos_share_deny_all, false},
        ShareCase{"deny_all_then_deny_write", "rb", dos_share_deny_all, "rb", dos_share_deny_write, false},
        ShareCase{"readers_denying_write", "rb", dos_share_deny_write, "rb", dos_share_deny_write, true},
        ShareCase{"writer_denying_write", "r+b", dos_share_deny_write, "rb", dos_share_deny_write, false},
        ShareCase{"deny_read_then_deny_write", "rb", dos_share_deny_read, "rb", dos_share_deny_write, false},
        // A denied truncating open must leave the file as it was.
        ShareCase{"denied_truncate", "rb", dos_share_deny_all, "wb", dos_share_deny_write, false}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

TEST_F(StreamsTest, ClosingReleasesTheShareMode)
{
    write_file(host("SHARED.DAT"), "data");
    DosFile* first = dos_fsopen("SHARED.DAT", "rb", dos_share_deny_all);
    ASSERT_NE(first, nullptr);
    dos_fclose(first);
    // This would be refused as a sharing violation if the first open still counted.
    DosFile* second = dos_fsopen("SHARED.DAT", "rb", dos_share_deny_all);
    EXPECT_NE(second, nullptr);
    dos_fclose(second);
}

// Null is answered with the call's ordinary failure value, for a stream as well as for a missing
// path or mode.
TEST_F(StreamsTest, NullAndClosedStreamsAreRefused)
{
    EXPECT_EQ(dos_fclose(nullptr), dos_eof);
    EXPECT_EQ(dos_fgetc(nullptr), dos_eof);
    EXPECT_EQ(dos_fputc('a', nullptr), dos_eof);
    EXPECT_EQ(dos_fopen(nullptr, "r"), nullptr);
    EXPECT_EQ(dos_fopen("X.TXT", nullptr), nullptr);
}

}  // namespace
