#include "mail_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

namespace model {

namespace {

constexpr char kCtrlZ = 0x1A;

char Folded(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// bytes as C escapes, cut to a length that still reads in a log.
std::string Shown(std::string_view bytes) {
  constexpr std::size_t kMax = 600;
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > kMax) out += "...";
  return out;
}

}  // namespace

Input TakeOptions(const std::uint8_t* data, std::size_t size,
                  std::size_t count) {
  Input in;
  std::size_t taken = std::min({size, count, std::size(in.options)});
  for (std::size_t i = 0; i < taken; ++i) in.options[i] = data[i];
  in.file = {reinterpret_cast<const char*>(data) + taken, size - taken};
  return in;
}

std::string_view Readable(std::string_view bytes) {
  return bytes.substr(0, bytes.find(kCtrlZ));
}

std::vector<Line> Lines(std::string_view bytes) {
  std::string_view text = Readable(bytes);
  std::vector<Line> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) {
      lines.push_back({text.substr(begin), false, begin});
      break;
    }
    std::size_t stop = lf > begin && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back({text.substr(begin, stop - begin), true, begin});
    begin = lf + 1;
  }
  return lines;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

bool IsEnd(std::string_view text) { return SameNoCase(text, "/EX"); }

bool IsHeader(std::string_view text, std::string_view name) {
  return SameNoCase(text.substr(0, name.size()), name);
}

std::string_view Value(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = text.substr(colon + 1);
  if (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
  return value;
}

void Expect(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "oracle: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

void ExpectBytes(std::string_view got, std::string_view want,
                 std::string_view what) {
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::fprintf(stderr, "oracle: %.*s differs from byte %zu on\n  got:  %s\n",
               static_cast<int>(what.size()), what.data(), at,
               Shown(got.substr(at)).c_str());
  std::fprintf(stderr, "  want: %s\n", Shown(want.substr(at)).c_str());
  std::abort();
}

std::vector<std::string_view> Blocks(std::string_view out,
                                     std::string_view first) {
  std::vector<std::string_view> blocks;
  std::size_t block = 0, begin = 0;
  while (begin < out.size()) {
    std::size_t lf = out.find('\n', begin);
    Expect(lf != std::string_view::npos, "output ends inside a line");
    Expect(lf > begin && out[lf - 1] == '\r', "output line without CR LF");
    std::string_view text = out.substr(begin, lf - 1 - begin);
    if (begin == block) {
      Expect(text.starts_with(first), "block does not begin as it should");
    }
    begin = lf + 1;
    if (IsEnd(text)) {
      blocks.push_back(out.substr(block, begin - block));
      block = begin;
    }
  }
  Expect(block == out.size(), "output ends inside a block");
  return blocks;
}

void Clear(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(entry.path());
  }
}

InDir::InDir(const std::string& dir)
    : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  Expect(back_ >= 0 && ::chdir(dir.c_str()) == 0, "cannot enter " + dir);
}

InDir::~InDir() {
  Expect(::fchdir(back_) == 0, "cannot go back");
  ::close(back_);
}

}  // namespace model
