#include "dos_path.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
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

std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = LowerAscii(c);
  return folded;
}

// The entries of a directory by their folded name, each list in byte
// order.
using Listing = std::map<std::string, std::vector<std::string>, std::less<>>;

// The directories read in this run, on the disk in use then.
struct Listings {
  std::uint64_t disk_use = 0;
  std::map<std::string, Listing, std::less<>> dirs;
};

Listings& TheListings() {
  static Listings listings;
  if (listings.disk_use != DiskUse()) {
    listings = Listings();
    listings.disk_use = DiskUse();
  }
  return listings;
}

// The listing of dir, read when it is first asked for; null when the
// directory cannot be read (asked again next time).
Listing* ListingOf(const std::string& dir) {
  auto& dirs = TheListings().dirs;
  if (auto it = dirs.find(dir); it != dirs.end()) return &it->second;
  std::vector<std::string> names;
  if (TheDisk().List(dir, names) != 0) return nullptr;
  std::sort(names.begin(), names.end());
  Listing listing;
  for (std::string& name : names) {
    listing[Folded(name)].push_back(std::move(name));
  }
  return &dirs.emplace(dir, std::move(listing)).first->second;
}

// The entry of dir that stands for component: the exact name when present
// (no directory read), otherwise the first case-blind match in byte order
// that is still there, otherwise the component as written.
std::string MatchEntry(const std::string& dir, std::string_view component) {
  if (component == "." || component == "..") return std::string(component);
  const std::string at = dir.empty() ? "." : dir;
  if (Exists(Join(at, component))) return std::string(component);
  Listing* listing = ListingOf(at);
  if (listing == nullptr) return std::string(component);
  std::vector<std::string>& same = (*listing)[Folded(component)];
  for (const std::string& entry : same) {
    if (Exists(Join(at, entry))) return entry;
  }
  auto place = std::lower_bound(same.begin(), same.end(), component);
  if (place == same.end() || *place != component) {
    same.insert(place, std::string(component));
  }
  return std::string(component);
}

}  // namespace

std::string ResolveIn(const std::string& dir, std::string_view name) {
  return Join(dir, MatchEntry(dir, name));
}

void ForgetListings() { TheListings().dirs.clear(); }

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
