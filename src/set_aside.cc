#include "set_aside.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>

#include "disk.h"
#include "mailfile.h"

namespace dos {

std::string AsideName(std::string_view name) {
  std::size_t last = name.find_last_of("\\/:");
  last = last == std::string_view::npos ? 0 : last + 1;
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot <= last) dot = name.size();
  return std::string(name.substr(0, dot)) + ".BAD";
}

std::string ReasonLine(std::string_view reason) {
  std::string line(mailfile::kSetAside);
  line.append(" ").append(reason).append("\r\n");
  return line;
}

namespace {

// Whether the line bytes, up to and with their line end, are an end line
// on their own bytes: a CR right before its LF belongs to its line end,
// and a stray Ctrl-Z makes it a body line.
bool IsEndLineBytes(std::string_view line) {
  bool ended = line.ends_with('\n');
  if (ended) line.remove_suffix(1);
  if (ended && line.ends_with('\r')) line.remove_suffix(1);
  return mailfile::IsEndLine(line);
}

}  // namespace

void AddReason(std::string& bytes, std::string_view reason) {
  std::size_t at = 0;
  for (;;) {
    std::size_t skip = bytes.compare(at, 2, "\r\n") == 0 ? 2
                       : bytes.compare(at, 1, "\n") == 0 ? 1
                                                         : 0;
    if (skip == 0) break;
    at += skip;
  }
  std::size_t lf = bytes.find('\n', at);
  if (at == 0 && lf != std::string::npos &&
      IsEndLineBytes(std::string_view(bytes).substr(0, lf + 1))) {
    // An end line that a message begins with is one of its lines, as the
    // scan for it begins there; in front of it, the reason would stand
    // alone as a message of its own.
    at = lf + 1;
    if (at == bytes.size()) {
      // It was the message's only line, which a file at rest ended: the
      // message needs an end line behind the reason.
      bytes.append(ReasonLine(reason)).append("/EX\r\n");
      return;
    }
  }
  bytes.insert(at, ReasonLine(reason));
}

std::string AsideKey(std::string_view program, std::uint64_t end,
                     std::size_t told, std::string_view reason) {
  std::string key = std::string(program) + "\nset aside up to " +
                    std::to_string(end) + ", told from " +
                    std::to_string(told) + "\n";
  return key.append(reason);
}

bool ParseAsideKey(std::string_view program, std::string_view key,
                   std::uint64_t& end, std::size_t& told, std::string& reason) {
  const std::string head = std::string(program) + "\nset aside up to ";
  constexpr std::string_view kTold = ", told from ";
  if (!key.starts_with(head)) return false;
  std::string_view rest = key.substr(head.size());
  std::size_t cut = rest.find(kTold);
  if (cut == std::string_view::npos) return false;
  std::size_t why = rest.find('\n', cut);
  if (why == std::string_view::npos) return false;
  reason = rest.substr(why + 1);
  auto number = [](std::string_view digits, auto& value) {
    auto [p, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && p == digits.data() + digits.size();
  };
  // Written again, it must read the same, or it is no key of ours.
  return number(rest.substr(0, cut), end) &&
         number(rest.substr(cut + kTold.size(), why - cut - kTold.size()),
                told) &&
         AsideKey(program, end, told, reason) == key;
}

int ReadAside(const std::string& path, std::uint64_t begin, std::uint64_t end,
              std::string& bytes) {
  int fd = OpenSafe(path, O_RDONLY);
  if (fd < 0) return errno;
  std::size_t at = bytes.size();
  bytes.resize(at + (end - begin));
  std::int64_t got = ReadFully(fd, bytes.data() + at, end - begin, begin);
  int err = got < 0 ? errno : 0;
  TheDisk().Close(fd);
  if (err == 0 && static_cast<std::uint64_t>(got) != end - begin) err = EIO;
  return err;
}

void CloseMessage(std::string& bytes) {
  bool ended = bytes.ends_with('\n');
  std::string_view text(bytes);
  if (ended) text.remove_suffix(1);
  std::size_t cut = text.find_last_of('\n');
  std::string_view last = std::string_view(bytes).substr(
      cut == std::string_view::npos ? 0 : cut + 1);
  bool end_line = IsEndLineBytes(last);
  if (!ended) bytes += "\r\n";
  if (!end_line) bytes += "/EX\r\n";
}

}  // namespace dos
