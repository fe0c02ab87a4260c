#include "text_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"

namespace dos {
namespace {

using namespace std::string_literals;

struct ReadLine {
  std::string text;
  bool ended;
  std::uint64_t offset;
  bool operator==(const ReadLine&) const = default;
};

// The lines of bytes; plain, when given, takes what the reader says of
// each.
std::vector<ReadLine> ReadAll(const std::string& bytes,
                              std::vector<bool>* plain = nullptr) {
  ScratchDir dir;
  dir.Write("f", bytes);
  TextReader reader;
  EXPECT_EQ(reader.Open(dir.Path("f")), 0);
  std::vector<ReadLine> lines;
  Line line;
  while (reader.Next(line)) {
    lines.push_back({std::string(line.text), line.ended, line.offset});
    // What a writer copies in one piece with its line end.
    if (line.crlf) {
      EXPECT_EQ(std::string_view(line.text.data() + line.text.size(), 2),
                "\r\n");
    }
    if (line.plain) {
      EXPECT_EQ(line.text.find_first_of("\0\r"s), std::string_view::npos);
    }
    if (plain) plain->push_back(line.plain);
  }
  EXPECT_EQ(reader.error(), 0);
  return lines;
}

TEST(TextReaderTest, LineEndsAndOffsets) {
  const struct {
    std::string bytes;
    std::vector<ReadLine> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nbc\r\n", {{"a", true, 0}, {"bc", true, 3}}},
      {"a\nb", {{"a", true, 0}, {"b", false, 2}}},
      {"\r\n\r\n", {{"", true, 0}, {"", true, 2}}},
      {"a\rb\r\n", {{"a\rb", true, 0}}},  // a lone CR is ordinary
      {"a\r\r\n", {{"a\r", true, 0}}},
      {"a\r", {{"a\r", false, 0}}},
      {"a\0b\xff\r\n"s, {{"a\0b\xff"s, true, 0}}},
      // Ctrl-Z to the end of the file is the end-of-file mark; any other
      // is a stray byte, left out of its line.
      {"a\r\n\x1a", {{"a", true, 0}}},
      {"a\r\n\x1a\x1a\x1a", {{"a", true, 0}}},
      {"/EX\x1a", {{"/EX", false, 0}}},
      {"a\r\nb\x1a"
       "c\r\n",
       {{"a", true, 0}, {"bc", true, 3}}},
      {"\x1a\x1a"
       "a\r\n",
       {{"a", true, 0}}},
      {"a\x1a\r\n\x1a\r\nb\x1a\x1a"
       "c",
       {{"a", true, 0}, {"", true, 4}, {"bc", false, 7}}},
      {"a\r\x1a\nb\r\n", {{"a", true, 0}, {"b", true, 4}}},  // CR LF still
      {"a\x1a\x1a\x1a\r\n\x1a", {{"a", true, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.bytes), c.lines) << testing::PrintToString(c.bytes);
  }
}

// Line ends are found however far into a line they stand and wherever
// the line begins: lines of every length up to well past the bytes that
// are looked at in place, then the same bytes without the first, so each
// begins one byte further on.
TEST(TextReaderTest, LinesOfEveryLength) {
  std::string bytes = "x";
  std::vector<ReadLine> lines;
  for (std::size_t n = 0; n <= 300; ++n) {
    std::string text(n, static_cast<char>('a' + n % 26));
    lines.push_back({text, true, bytes.size() - 1});
    bytes += text + (n % 3 == 0 ? "\n" : "\r\n");
  }
  lines.push_back({"end", false, bytes.size() - 1});
  bytes += "end";
  EXPECT_EQ(ReadAll(bytes.substr(1)), lines);
  // One byte more in front of each line: the first holds it.
  lines.front().text = "x";
  for (std::size_t i = 1; i < lines.size(); ++i) ++lines[i].offset;
  EXPECT_EQ(ReadAll(bytes), lines);
}

// A line that held a stray Ctrl-Z says so: on its own bytes it is no end
// line. The end-of-file mark is no part of a line.
// A text known whole: read from where a line begins up to an end, which
// ends it as the end of the file would, at rest; Ctrl-Z bytes in front of
// the end are stray, as behind them the file goes on.
TEST(TextReaderTest, EndAtEndsTheTextThere) {
  ScratchDir dir;
  dir.Write("f", "a\r\nb\r\nc\x1a\r\nd\r\n");
  TextReader reader;
  ASSERT_EQ(reader.Open(dir.Path("f"), 3), 0);
  reader.EndAt(10);
  std::vector<ReadLine> lines;
  Line line;
  while (reader.Next(line)) {
    lines.push_back({std::string(line.text), line.ended, line.offset});
  }
  EXPECT_EQ(lines, (std::vector<ReadLine>{{"b", true, 3}, {"c", true, 6}}));
  EXPECT_EQ(reader.offset(), 10u);
  EXPECT_TRUE(reader.AtRest());
}

TEST(TextReaderTest, StrayCtrlZIsTold) {
  const struct {
    std::string bytes;
    std::vector<bool> stray;
  } cases[] = {
      {"/EX\x1a\r\n/EX\r\n", {true, false}},
      {"/E\x1aX\r\n", {true}},
      {"/EX\r\x1a\n", {true}},
      {"/EX\r\n\x1a\x1a", {false}},
      {"/EX\x1a\x1a", {false}},
      {std::string(300000, 'x') + "\x1a\r\n", {true}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.Write("f", c.bytes);
    TextReader reader;
    ASSERT_EQ(reader.Open(dir.Path("f")), 0);
    std::vector<bool> stray;
    for (Line line; reader.Next(line);) stray.push_back(line.stray);
    EXPECT_EQ(stray, c.stray) << testing::PrintToString(c.bytes.substr(0, 20));
  }
}

TEST(TextReaderTest, LongLinesAreReadWhole) {
  std::string longer(300000, 'x');
  longer[70000] = '\r';  // a lone CR across a buffer refill
  auto lines = ReadAll("short\r\n" + longer + "\r\nlast");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], (ReadLine{longer, true, 7}));
  EXPECT_EQ(lines[2], (ReadLine{"last", false, 7 + longer.size() + 2}));
}

struct Pieces {
  std::string joined;               // the pieces' texts
  std::vector<std::uint64_t> cuts;  // where the pieces behind the first begin
  bool crlf = false;                // the last one's line end
};

// Reads the line behind the first of bytes in pieces, checking what each
// says of itself; the next line must then be "b".
Pieces ReadInPieces(const std::string& bytes) {
  ScratchDir dir;
  dir.Write("f", bytes);
  TextReader reader;
  reader.InPieces();
  Pieces p;
  EXPECT_EQ(reader.Open(dir.Path("f")), 0);
  Line line;
  EXPECT_TRUE(reader.Next(line));
  for (bool first = true; first || line.more; first = false) {
    if (!reader.Next(line)) {
      ADD_FAILURE() << "ended in the line";
      return p;
    }
    EXPECT_EQ(line.tail, !first);
    EXPECT_EQ(line.ended, !line.more);
    EXPECT_LE(line.text.size(), 2 * kLinePiece);
    if (!first) p.cuts.push_back(line.offset);
    p.joined.append(line.text);
    p.crlf = line.crlf;
  }
  EXPECT_TRUE(reader.Next(line));
  EXPECT_EQ(line.text, "b");
  EXPECT_FALSE(line.tail || line.more);
  return p;
}

// Asked to, the reader hands out a line longer than kLinePiece in pieces:
// together they are the line, only the last is ended, a CR LF is never cut
// in two and a stray Ctrl-Z is left out wherever it stands.
TEST(TextReaderTest, LongLinesInPieces) {
  const std::string head = "a\r\n";
  std::string line(3 * kLinePiece + 5, 'x');
  Pieces p = ReadInPieces(head + line + "\r\nb\r\n");
  EXPECT_EQ(p.joined, line);
  EXPECT_TRUE(p.crlf);
  ASSERT_GE(p.cuts.size(), 2u);
  // Ended by the end of the file right behind a cut: an empty last piece.
  {
    ScratchDir dir;
    dir.Write("f", std::string(2 * kLinePiece, 'x'));
    TextReader reader;
    reader.InPieces();
    ASSERT_EQ(reader.Open(dir.Path("f")), 0);
    std::string joined;
    Line line;
    for (line.more = true; line.more;) {
      ASSERT_TRUE(reader.Next(line));
      joined.append(line.text);
    }
    EXPECT_TRUE(line.tail);
    EXPECT_FALSE(line.ended);
    EXPECT_EQ(joined.size(), 2 * kLinePiece);
    EXPECT_FALSE(reader.Next(line));
  }
  // Where the first two cuts were, in the line.
  const std::size_t cut = p.cuts[0] - head.size();
  const std::size_t second = p.cuts[1] - head.size();
  // A CR LF where the cut would be ends the line there.
  std::string ending = line.substr(0, cut - 1) + "\r\nb\r\n";
  p = ReadInPieces(head + ending);
  EXPECT_EQ(p.joined, line.substr(0, cut - 1));
  EXPECT_TRUE(p.crlf);
  for (std::string odd : {"\r\r"s, "\r\x1a"s, "\x1a\r"s, "\r\0"s}) {
    std::string with = line;
    with.replace(cut - 1, 2, odd);
    with.replace(second - 1, 2, odd);
    p = ReadInPieces(head + with + "\nb\r\n");
    std::string kept = with;
    std::erase(kept, '\x1a');
    EXPECT_EQ(p.joined, kept) << testing::PrintToString(odd);
    EXPECT_FALSE(p.crlf);
  }
}

TEST(TextReaderTest, CrLfSplitAcrossRefill) {
  // The CR ends one read chunk and the LF begins the next.
  std::string first(64 * 1024 - 1, 'y');
  auto lines = ReadAll(first + "\r\nz\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, first);
  EXPECT_EQ(lines[1], (ReadLine{"z", true, first.size() + 2}));
}

TEST(TextReaderTest, OffsetIsWhereTheNextLineBegins) {
  ScratchDir dir;
  dir.Write("f",
            "a\r\nbc\nd\x1a"
            "e\r\n\x1a\x1a");
  TextReader reader;
  ASSERT_EQ(reader.Open(dir.Path("f")), 0);
  Line line;
  std::vector<std::uint64_t> offsets = {reader.offset()};
  while (reader.Next(line)) offsets.push_back(reader.offset());
  // At the end: where the end-of-file mark begins.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 3, 6, 11}));
}

// What was handed out since an offset, as the file holds it: all of it
// while buffered, its last part once a read moved the front out.
TEST(TextReaderTest, SinceGivesTheBytesHandedOut) {
  ScratchDir dir;
  const std::string first = "To: a\r\nb\0c\x1a d\r\n/EX\r\n"s;
  const std::string rest = std::string(300 * 1024, 'x') + "\r\nlast\r\n";
  dir.Write("f", first + rest);
  TextReader reader;
  ASSERT_EQ(reader.Open(dir.Path("f")), 0);
  Line line;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.Next(line));
  EXPECT_TRUE(reader.Since(0) == first);
  EXPECT_TRUE(reader.Since(4) == first.substr(4));
  EXPECT_EQ(reader.Since(first.size()), "");
  // Past a read of more: the front is gone, the last part is there.
  ASSERT_TRUE(reader.Next(line));
  ASSERT_TRUE(reader.Next(line));
  EXPECT_EQ(line.text, "last");
  std::string_view since = reader.Since(0);
  EXPECT_LT(since.size(), reader.offset());
  EXPECT_TRUE(rest.ends_with(since));
  EXPECT_TRUE(since.ends_with("\r\nlast\r\n"));
}

// The reader reads 256 KiB at a time: whether Ctrl-Z bytes at the end of
// what it has read are the end-of-file mark, only the rest of the file
// tells.
TEST(TextReaderTest, CtrlZAtTheEndOfARead) {
  constexpr std::size_t kChunk = 256 * 1024;
  const std::string line(kChunk - 3, 'x');  // its CR LF ends the first read
  const std::string z(kChunk + 5, '\x1a');  // and reaches past the next
  const std::uint64_t second = line.size() + 2;
  const struct {
    std::string bytes;
    std::vector<ReadLine> lines;
  } cases[] = {
      {line + "\r\n\x1a", {{line, true, 0}}},
      {line + "\r\n" + z, {{line, true, 0}}},
      {line + "\r\n\x1a"
              "more\r\n",
       {{line, true, 0}, {"more", true, second}}},
      {line + "\r\n" + z + "more", {{line, true, 0}, {"more", false, second}}},
      {line + "\x1a\r\n", {{line, true, 0}}},
      {line + "y\x1a" + z + "y", {{line + "yy", false, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.bytes), c.lines) << c.bytes.size();
  }
}

// What bytes read as: lines without their line ends and stray Ctrl-Z
// bytes, the end-of-file mark cut off.
std::vector<ReadLine> Model(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find_last_not_of('\x1a') + 1);
  std::vector<ReadLine> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t lf = bytes.find('\n', at);
    const bool ended = lf != std::string_view::npos;
    std::string text(bytes.substr(at, (ended ? lf : bytes.size()) - at));
    std::erase(text, '\x1a');
    if (ended && text.ends_with('\r')) text.pop_back();
    lines.push_back({text, ended, at});
    at = ended ? lf + 1 : bytes.size();
  }
  return lines;
}

// The lines of the file at path read in pieces, each joined again, and
// where the end-of-file mark begins (the end of the text).
std::vector<ReadLine> ReadJoined(const std::string& path,
                                 std::uint64_t& text_end) {
  TextReader reader;
  reader.InPieces();
  EXPECT_EQ(reader.Open(path), 0);
  std::vector<ReadLine> lines;
  for (Line line; reader.Next(line);) {
    if (line.tail) {
      if (lines.empty()) break;
      lines.back().text.append(line.text);
      lines.back().ended = line.ended;
    } else {
      lines.push_back({std::string(line.text), line.ended, line.offset});
    }
    EXPECT_LE(line.text.size(), 2 * kLinePiece);
  }
  EXPECT_EQ(reader.error(), 0);
  EXPECT_FALSE(reader.Grown());
  text_end = reader.offset();
  return lines;
}

// A run of Ctrl-Z bytes of any length, whole lines or in pieces: a run
// longer than the reader holds (256 KiB) is looked over to its end, and if
// another byte follows, it is stray bytes left out of their line.
TEST(TextReaderTest, LongRunsOfCtrlZ) {
  constexpr std::size_t kHeld = 256 * 1024;
  constexpr std::size_t kChunk = 256 * 1024;
  const std::string runs[] = {std::string(kHeld - 1, '\x1a'),
                              std::string(kHeld, '\x1a'),
                              std::string(kHeld + 1, '\x1a'),
                              // with "abc\r" in front, to the end of a read
                              std::string(kHeld + kChunk - 4, '\x1a'),
                              std::string(2 * kHeld + kChunk + 1, '\x1a'),
                              std::string(12 * kHeld + 7, '\x1a')};
  const std::string befores[] = {"", "a\r\n", "abc\r",
                                 std::string(kChunk - 2, 'x'),
                                 std::string(kLinePiece + 3, 'y') + "\r\n"};
  const std::string afters[] = {
      "",
      "x",
      "\r\n",
      "/EX\r\nb\r\n",
      "\n\x1a",
      "y" + std::string(kHeld + 5, '\x1a'),  // a second run, the mark
      "y" + std::string(kHeld + 5, '\x1a') + "z\r\n"};
  ScratchDir dir;
  for (const auto& run : runs) {
    for (const auto& before : befores) {
      for (const auto& after : afters) {
        const std::string bytes = before + run + after;
        SCOPED_TRACE(testing::Message() << before.size() << "+" << run.size()
                                        << "+" << after.size());
        const std::vector<ReadLine> want = Model(bytes);
        EXPECT_EQ(ReadAll(bytes), want);
        dir.Write("f", bytes);
        std::uint64_t text_end = 0;
        EXPECT_EQ(ReadJoined(dir.Path("f"), text_end), want);
        EXPECT_EQ(text_end, bytes.find_last_not_of('\x1a') + 1);
      }
    }
  }
}

// Mail appended behind an end-of-file mark turns it into stray bytes: the
// file has grown, and the mail is read from where the mark begins.
TEST(TextReaderTest, MailBehindTheEndOfFileMarkIsGrowth) {
  ScratchDir dir;
  dir.Write("f", "a\r\n\x1a\x1a");
  TextReader reader;
  ASSERT_EQ(reader.Open(dir.Path("f")), 0);
  Line line;
  while (reader.Next(line)) {
  }
  EXPECT_FALSE(reader.Grown());
  EXPECT_EQ(reader.offset(), 3u);
  dir.Write("f",
            "a\r\n\x1a\x1a"
            "b\r\n");
  EXPECT_TRUE(reader.Grown());
  TextReader again;
  ASSERT_EQ(again.Open(dir.Path("f"), reader.offset()), 0);
  ASSERT_TRUE(again.Next(line));
  EXPECT_EQ(line.text, "b");
  EXPECT_EQ(line.offset, 3u);
}

// What is to be done before the look for a writer is done once, before
// the first look: the answer is kept.
TEST(TextReaderTest, BeforeLookingComesOnceBeforeTheFirstLook) {
  ScratchDir dir;
  dir.Write("f", "a\r\nunfinish");
  TextReader reader;
  ASSERT_EQ(reader.Open(dir.Path("f")), 0);
  int before = 0;
  reader.BeforeLooking([&] { ++before; });
  Line line;
  while (reader.Next(line)) {
  }
  EXPECT_EQ(before, 0);
  bool at_rest = reader.AtRest();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(reader.AtRest(), at_rest);
  EXPECT_EQ(before, 1);
}

// A line said to be plain holds no NUL and no CR of its own; nearly every
// line of ordinary mail is.
TEST(TextReaderTest, PlainLines) {
  const std::string filler(300000, 'x');  // lines across reads
  const std::string bytes = "a\r\nb\rc\r\nd\0\r\ne\r\r\nf\x1a\r\ng\nh\r"s +
                            "\n" + filler + "\r\n" + filler + "\r\r\nlast\r";
  const std::vector<bool> want = {true, false, false, false, false,
                                  true, true,  true,  false, false};
  std::vector<bool> plain;
  ReadAll(bytes, &plain);
  EXPECT_EQ(plain, want);
}

// Lines read by runs of PlainLines (behind one of LinesWithout '/' and
// second, with slash), each followed by one Next, with at most max_lines
// per run, counted where they may be more;
// every line of a run is checked to be one that Next would have handed
// out plain, ended by CR LF and not set apart.
std::vector<ReadLine> ReadByRuns(const std::string& bytes,
                                 std::size_t max_lines, bool slash,
                                 char second) {
  ScratchDir dir;
  dir.Write("f", bytes);
  TextReader reader;
  EXPECT_EQ(reader.Open(dir.Path("f")), 0);
  auto apart = [](std::string_view text) {
    return !text.empty() && text.front() == '/';
  };
  std::vector<ReadLine> lines;
  std::uint64_t at = 0;
  // The lines of a run, each checked; returns how many.
  auto take = [&](std::string_view rest, bool with_slash) {
    std::size_t count = 0;
    for (; !rest.empty(); ++count) {
      std::size_t end = rest.find("\r\n");
      std::string_view text = rest.substr(0, end);
      EXPECT_EQ(text.find_first_of("\0\r\n\x1a"s), std::string_view::npos);
      EXPECT_FALSE(apart(text));
      if (!with_slash) {
        EXPECT_EQ(text.find('/'), std::string_view::npos);
        EXPECT_EQ(text.find(second), std::string_view::npos);
      }
      lines.push_back({std::string(text), true, at});
      at += end + 2;
      rest.remove_prefix(end + 2);
    }
    return count;
  };
  for (Line line;;) {
    at = reader.offset();
    if (slash) {
      TextReader::Run run = reader.LinesWithout('/', second, max_lines);
      std::size_t count = take(run.bytes, false);
      EXPECT_LE(count, max_lines);
      if (run.counted) {
        EXPECT_EQ(count, run.lines);
      } else {
        // Too few bytes to hold more lines than max_lines.
        EXPECT_EQ(run.lines, 0u);
        EXPECT_LE(run.bytes.size() / 2, max_lines);
      }
    }
    EXPECT_EQ(reader.offset(), at);
    TextReader::Run run = reader.PlainLines(apart, max_lines);
    EXPECT_LE(run.lines, max_lines);
    EXPECT_EQ(take(run.bytes, true), run.lines);
    EXPECT_EQ(reader.offset(), at);
    if (!reader.Next(line)) break;
    lines.push_back({std::string(line.text), line.ended, line.offset});
  }
  EXPECT_EQ(reader.error(), 0);
  return lines;
}

// Runs hand out the same lines as Next does, stopping at every line
// that needs a look of its own.
TEST(TextReaderTest, RunsOfLinesAsTheyStand) {
  const std::string filler(300000, 'x');          // lines across reads
  constexpr std::size_t kChunkSize = 256 * 1024;  // of a read
  std::string many;
  for (int i = 0; i < 20000; ++i) {
    many += "line " + std::to_string(i) + (i % 997 == 5 ? "/" : "") +
            (i % 1999 == 7 ? "\n" : "\r\n");
  }
  const std::string inputs[] = {
      "",
      "a\r\nb\r\n/EX\r\nc\r\n\r\nd",
      "a\r\nb\rc\r\nd\0\r\ne\r\r\nf\x1a\r\ng\nh\r\n/x\r\ni\r\n"s,
      "\r\n\r\n\n\r\n\x1a\x1a",
      "\na\r\n\n\nb/\r\n\r\n/\r\nc:d\r\ne\r\n",
      many + filler + "\r\n" + many + "/EX\r\n" + many + "last",
      // A bare LF and a '/' at the front of a read.
      std::string(kChunkSize - 2, 'x') + "\r\n\nab\r\n/b\r\nc\r\n",
      std::string(kChunkSize - 1, 'x') + "\r\n/\r\na\r\n",
      // Stray bytes and a lone CR at the end of a read and behind it.
      std::string(kChunkSize - 3, 'x') + "\0\r\na\x1a:b\r\nc\r"s +
          std::string(kChunkSize, 'y') + "\r\r\n\n:\r\n",
  };
  for (const std::string& bytes : inputs) {
    for (std::size_t max_lines : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
      for (bool slash : {false, true}) {
        for (char second : {':', '/'}) {
          EXPECT_EQ(ReadByRuns(bytes, max_lines, slash, second), ReadAll(bytes))
              << bytes.substr(0, 40) << " max " << max_lines << slash << second;
        }
      }
    }
  }
}

// What is handed out next is told by its first byte, as far as it is
// buffered: nothing before the first read or at the end of the text.
TEST(TextReaderTest, NextBeginsWithTheByteBehindWhatWasHandedOut) {
  ScratchDir dir;
  dir.Write("f", "a\r\n/EX\r\n/");
  TextReader reader;
  ASSERT_EQ(reader.Open(dir.Path("f")), 0);
  EXPECT_FALSE(reader.NextBegins('a'));  // nothing read yet
  Line line;
  ASSERT_TRUE(reader.Next(line));
  EXPECT_TRUE(reader.NextBegins('/'));
  EXPECT_FALSE(reader.NextBegins('E'));
  ASSERT_TRUE(reader.Next(line));
  EXPECT_TRUE(reader.NextBegins('/'));
  ASSERT_TRUE(reader.Next(line));
  EXPECT_EQ(line.text, "/");
  EXPECT_FALSE(reader.NextBegins('/'));
  EXPECT_FALSE(reader.Next(line));
}

TEST(TextReaderTest, ErrorsAreReported) {
  ScratchDir dir;
  TextReader missing;
  EXPECT_EQ(missing.Open(dir.Path("none")), ENOENT);
  TextReader directory;
  EXPECT_EQ(directory.Open(dir.path()), EISDIR);
  Line line;
  EXPECT_FALSE(directory.Next(line));
}

}  // namespace
}  // namespace dos
