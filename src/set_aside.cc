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

std::string AsideKey(std::string_view program, std::uint64_t end,
                     std::size_t told) {
  return std::string(program) + "\nset aside up to " + std::to_string(end) +
         ", told from " + std::to_string(told);
}

bool ParseAsideKey(std::string_view program, std::string_view key,
                   std::uint64_t& end, std::size_t& told) {
  const std::string head = std::string(program) + "\nset aside up to ";
  constexpr std::string_view kTold = ", told from ";
  if (!key.starts_with(head)) return false;
  std::string_view rest = key.substr(head.size());
  std::size_t cut = rest.find(kTold);
  if (cut == std::string_view::npos) return false;
  auto number = [](std::string_view digits, auto& value) {
    auto [p, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && p == digits.data() + digits.size();
  };
  // Written again, it must read the same, or it is no key of ours.
  return number(rest.substr(0, cut), end) &&
         number(rest.substr(cut + kTold.size()), told) &&
         AsideKey(program, end, told) == key;
}

int ReadAside(const std::string& path, std::uint64_t begin, std::uint64_t end,
              std::string& bytes) {
  int fd = TheDisk().Open(path, O_RDONLY, 0);
  if (fd < 0) return errno;
  bytes.resize(end - begin);
  std::int64_t got = ReadFully(fd, bytes.data(), bytes.size(), begin);
  int err = got < 0 ? errno : 0;
  TheDisk().Close(fd);
  if (err == 0 && static_cast<std::uint64_t>(got) != bytes.size()) err = EIO;
  return err;
}

void CloseMessage(std::string& bytes) {
  bool ended = bytes.ends_with('\n');
  std::string_view text(bytes);
  if (ended) text.remove_suffix(1);
  std::size_t cut = text.find_last_of('\n');
  // The last line as the reader sees it: stray Ctrl-Z bytes are no part
  // of it, and a CR right before its LF belongs to its line end.
  std::string last(cut == std::string_view::npos ? text : text.substr(cut + 1));
  std::erase(last, '\x1a');
  if (ended && last.ends_with('\r')) last.pop_back();
  if (!ended) bytes += "\r\n";
  if (!mailfile::IsEndLine(last)) bytes += "/EX\r\n";
}

}  // namespace dos
