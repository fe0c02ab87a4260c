#include "dos_path.h"

#include <cstdlib>
#include <vector>

#include "ascii.h"
#include "disk.h"

namespace dos {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::vector<std::string_view> SplitComponents(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (i > start) parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool Exists(const std::string& path) {
  FileStat st;
  return TheDisk().LStat(path, st) == 0;
}

std::string Join(const std::string& dir, std::string_view entry) {
  if (dir.empty()) return std::string(entry);
  return dir.back() == '/' ? dir + std::string(entry)
                           : dir + "/" + std::string(entry);
}

// The entry of dir that stands for component: the exact name when present
// (no directory scan), otherwise the first case-blind match in byte order,
// otherwise the component as written.
std::string MatchEntry(const std::string& dir, std::string_view component) {
  if (component == "." || component == "..") return std::string(component);
  if (Exists(Join(dir.empty() ? "." : dir, component))) {
    return std::string(component);
  }
  std::vector<std::string> names;
  if (TheDisk().List(dir.empty() ? "." : dir, names) != 0) {
    return std::string(component);
  }
  std::string best;
  bool found = false;
  for (const std::string& entry : names) {
    if (EqualsNoCase(entry, component) && (!found || entry < best)) {
      best = entry;
      found = true;
    }
  }
  return found ? best : std::string(component);
}

}  // namespace

std::string DriveRoot() {
  const char* root = std::getenv("DOSDRIVE");
  return (root == nullptr || *root == '\0') ? std::string("/")
                                            : std::string(root);
}

std::optional<std::string> ResolvePath(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') {
    name.remove_prefix(2);
  }
  std::string path;  // empty: the current directory
  if (!name.empty() && IsSeparator(name.front())) path = DriveRoot();
  for (std::string_view component : SplitComponents(name)) {
    path = Join(path, MatchEntry(path, component));
  }
  return path.empty() ? std::string(".") : path;
}

}  // namespace dos
