// The mail side's converter in bounded memory whatever a message holds: a
// 100 MB attachment is read as offsets and decoded a buffer at a time, a
// 100 MB text is counted beyond the cap, not held, and the structure the
// parser builds is bounded (many parts, deep nesting, huge headers). Each
// message is converted by the probe in a child of its own, whose peak
// resident memory (ru_maxrss) is held to the bound.
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "scratch_dir.h"

namespace {

// The bound is held in the normal build. The sanitizer's allocator keeps
// freed memory back (the libraries free many small objects: its
// quarantine, limited here to 1 MB for the probe) and adds a header and
// red zones to each, some three times their memory: the bound there is
// three times as high.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundKb = 3 * 16 * 1024;
const std::map<std::string, std::optional<std::string>> kEnv = {
    {"ASAN_OPTIONS", "quarantine_size_mb=1"}};
#else
constexpr long kBoundKb = 16 * 1024;  // 16 MB
const std::map<std::string, std::optional<std::string>> kEnv = {};
#endif

// Writes a message to path: head, then the pieces piece() makes count
// times, then tail. The pieces are made in one buffer, reused: memory
// that the test frees and the sanitizer keeps back would count in the
// peak of the probe it forks.
using Piece = std::function<void(std::size_t, std::string&)>;
void WriteMessage(const std::string& path, const std::string& head,
                  const Piece& piece, std::size_t count,
                  const std::string& tail) {
  std::ofstream f(path, std::ios::binary);
  f << head;
  std::string buffer;
  buffer.reserve(128 * 1024);
  for (std::size_t i = 0; i < count; ++i) {
    buffer.clear();
    piece(i, buffer);
    f << buffer;
  }
  f << tail;
}

void AppendNumber(std::string& b, std::size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  b.append(digits, end);
}

const std::string kHead =
    "From: Hans <dl9zz@mail.example.net>\nSubject: large\n"
    "MIME-Version: 1.0\n";

std::string Base64Lines() {
  std::string lines;
  for (int i = 0; i < 1024; ++i) {
    lines += std::string(76, 'A' + i % 26) + "\n";  // 57 KB decoded
  }
  return lines;
}

TEST(MailMemoryTest, LargeAndHostileMessagesInBoundedMemory) {
  const std::string b64 = Base64Lines();
  const std::string text_line(999, 't');
  const struct {
    const char* name;
    std::string head;
    Piece piece;
    std::size_t count;
    std::string tail;
    std::string says;  // in the probe's output
  } cases[] = {
      {"a 100 MB attachment",
       kHead + "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\n"
               "Content-Type: text/plain\n\nSee the photo.\n--m\n"
               "Content-Type: image/jpeg; name=\"photo.jpg\"\n"
               "Content-Transfer-Encoding: base64\n\n",
       [&](std::size_t, std::string& b) { b += b64; }, 1300, "--m--\n",
       "text 73 bytes, 73 held"},
      {"a 100 MB text", kHead + "\n",
       [&](std::size_t, std::string& b) {
         b += text_line;
         b += '\n';
       },
       100 * 1024, "", "text 102502400 bytes, 17017 held"},
      {"24 MB of HTML with links",
       kHead + "Content-Type: text/html; charset=utf-8\n\n<html><body>",
       [](std::size_t, std::string& b) {
         b += "<p><a href=\"http://x.example/page\">link</a> text</p>\n";
       },
       500 * 1000, "</body></html>\n", "text 18499998 bytes, 16389 held"},
      {"100,000 parts",
       kHead + "Content-Type: multipart/mixed; boundary=\"B\"\n\n",
       [](std::size_t i, std::string& b) {
         b += "--B\nContent-Type: text/plain\n\npart ";
         AppendNumber(b, i);
         b += '\n';
       },
       100000, "--B--\n", "text"},
      {"parts nested 1,000 deep",
       kHead + "Content-Type: multipart/mixed; boundary=\"B0\"\n\n",
       [](std::size_t i, std::string& b) {
         b += "--B";
         AppendNumber(b, i);
         b += "\nContent-Type: multipart/mixed; boundary=\"B";
         AppendNumber(b, i + 1);
         b += "\"\n\n";
       },
       1000, "--B1000\nContent-Type: text/plain\n\ndeep\n", "text"},
      {"a header of 10 MB", "From: a@b\nSubject: ",
       [](std::size_t, std::string& b) { b.append(1024, 'h'); }, 10 * 1024,
       "\n\nbody\n", "text"},
      {"a million header lines", "From: a@b\n",
       [](std::size_t, std::string& b) { b += "X-A: b\n"; }, 1000000,
       "\nbody\n", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir.Path("message");
    WriteMessage(path, c.head, c.piece, c.count, c.tail);
    RunResult run =
        RunProgram(MAIL_TEXT_PROBE_PATH, dir.path(), kEnv, {}, {path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_LT(run.max_rss_kb, kBoundKb);
  }
}

}  // namespace
