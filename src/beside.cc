/*
 * Splits a DOS name into directory and last part, resolves only the directory, and hangs each
 * hidden name on the last part in lower case.
 */
#include "beside.h"

#include "ascii.h"
#include "dos_path.h"

namespace dos {

std::optional<Beside> BesideOf(std::string_view name) {
  std::size_t cut = name.find_last_of("\\/");
  // The drive prefix matters only when no slash is found: "C:A.OUT" splits into "C:" and "A.OUT",
  // while "C:\X\A.OUT" splits behind its last backslash.
  std::size_t drive = name.size() >= 2 && name[1] == ':' ? 2 : 0;
  std::string_view dir_part =
      name.substr(0, cut == std::string_view::npos ? drive : cut + 1);
  std::string_view last =
      name.substr(cut == std::string_view::npos ? drive : cut + 1);
  std::optional<std::string> dir = ResolvePath(dir_part);
  if (!dir || last.find('\0') != std::string_view::npos) return std::nullopt;
  std::string base;
  for (char c : last) base += LowerAscii(c);
  auto beside = [&](std::string_view suffix) {
    return *dir + "/." + base + std::string(suffix);
  };
  Beside n;
  n.work = beside(".work");
  n.record = beside(".record");
  n.record_tmp = beside(".record.new");
  n.handed = beside(".handed");
  n.temp = beside(".rest");
  n.kept = beside(".kept");
  n.lock = beside(".lock");
  n.mail = beside(".mail");
  return n;
}

}  // namespace dos
