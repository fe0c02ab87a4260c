#include "dos_path.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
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

// Byte order of the names folded, then of the names themselves.
bool FoldedLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

// The entries of a directory in order of their folded names, held in one
// string: a directory full of others' files takes little more memory than
// their names. The names taken as written since (a file this run looks
// for or makes) stand apart, by their folded name.
class Listing {
 public:
  explicit Listing(const std::vector<std::string>& names) {
    std::size_t size = 0;
    for (const std::string& name : names) size += name.size();
    bytes_.reserve(size);
    entries_.reserve(names.size());
    for (const std::string& name : names) {
      entries_.push_back({bytes_.size(), name.size()});
      bytes_.append(name);
    }
    std::sort(entries_.begin(), entries_.end(), [&](Entry a, Entry b) {
      std::string_view x = Name(a), y = Name(b);
      if (FoldedLess(x, y)) return true;
      return !FoldedLess(y, x) && x < y;
    });
  }

  // The entries that read as name without regard to case, in byte order.
  std::vector<std::string_view> Same(std::string_view name) const {
    auto range = std::equal_range(
        entries_.begin(), entries_.end(), Entry{SIZE_MAX, 0},
        [&](Entry a, Entry b) { return FoldedLess(Of(a, name), Of(b, name)); });
    std::vector<std::string_view> same;
    for (auto it = range.first; it != range.second; ++it) {
      same.push_back(Name(*it));
    }
    if (auto it = taken_.find(Folded(name)); it != taken_.end()) {
      same.insert(same.end(), it->second.begin(), it->second.end());
      std::sort(same.begin(), same.end());
    }
    return same;
  }

  void Take(std::string_view name) { taken_[Folded(name)].emplace_back(name); }

 private:
  struct Entry {
    std::size_t at, size;  // in bytes_; at SIZE_MAX: the name looked for
  };

  std::string_view Name(Entry e) const {
    return std::string_view(bytes_).substr(e.at, e.size);
  }
  std::string_view Of(Entry e, std::string_view name) const {
    return e.at == SIZE_MAX ? name : Name(e);
  }

  std::string bytes_;
  std::vector<Entry> entries_;
  std::map<std::string, std::vector<std::string>, std::less<>> taken_;
};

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
  return &dirs.emplace(dir, Listing(names)).first->second;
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
  std::vector<std::string_view> same = listing->Same(component);
  for (std::string_view entry : same) {
    if (Exists(Join(at, entry))) return std::string(entry);
  }
  if (!std::binary_search(same.begin(), same.end(), component)) {
    listing->Take(component);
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

namespace {

// The directory of name as ResolvePath finds it ("" the current one), and
// its last component; none when the name can name no file.
std::optional<std::pair<std::string, std::string_view>> Split(
    std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') {
    name.remove_prefix(2);
  }
  std::string path;  // empty: the current directory
  if (!name.empty() && IsSeparator(name.front())) path = DriveRoot();
  std::vector<std::string_view> parts = SplitComponents(name);
  std::string_view last = parts.empty() ? std::string_view() : parts.back();
  if (!parts.empty()) parts.pop_back();
  for (std::string_view component : parts) {
    path = Join(path, MatchEntry(path, component));
  }
  return std::make_pair(std::move(path), last);
}

}  // namespace

std::optional<std::string> ResolvePath(std::string_view name) {
  auto split = Split(name);
  if (!split) return std::nullopt;
  auto& [dir, last] = *split;
  std::string path = last.empty() ? dir : Join(dir, MatchEntry(dir, last));
  return path.empty() ? std::string(".") : path;
}

std::vector<std::string> ResolveAll(std::string_view name) {
  std::vector<std::string> all;
  auto split = Split(name);
  if (!split || split->second.empty()) return all;
  auto& [dir, last] = *split;
  const std::string at = dir.empty() ? "." : dir;
  if (last == "." || last == "..") return all;
  if (Exists(Join(at, last))) all.push_back(Join(dir, last));
  if (Listing* listing = ListingOf(at)) {
    for (std::string_view entry : listing->Same(last)) {
      if (entry != last && Exists(Join(at, entry))) {
        all.push_back(Join(dir, entry));
      }
    }
  }
  return all;
}

}  // namespace dos
