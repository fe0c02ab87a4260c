#include "progress.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "durable.h"
#include "fnv.h"

namespace dos {

namespace {

constexpr std::string_view kMagic = "bbspost progress record 1\n";
constexpr std::size_t kMaxSize = 64 * 1024;  // keys are a few names long
constexpr std::size_t kKeyMax = 512;         // longer ones by a digest

// A key may hold line feeds, as the digests of RecordKey do, and these would end the record's line
// early; in hex a line feed is 0a. The loop takes unsigned char so that a byte above 127 cannot
// index the digits with a negative number.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Id(const FileId& id) {
  return std::to_string(id.dev) + " " + std::to_string(id.ino) + " " +
         std::to_string(id.birth_sec) + " " + std::to_string(id.birth_nsec);
}

// Reads the fields of a record one line at a time; any deviation from the
// format spoils the whole record.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool done() const { return rest_.empty(); }

  // The line that begins with name and a blank: the rest of it.
  std::string_view Line(std::string_view name) {
    // For name "from" and the line "from 12", end is 7 and the value is the 2 bytes at offset 5.
    // Demanding that end lies behind the name keeps the index below in range and the length from
    // wrapping. Once ok_ is false each later call returns empty, so a caller can read on and test
    // ok() once at the end.
    std::size_t end = rest_.find('\n');
    if (!ok_ || end == std::string_view::npos ||
        rest_.substr(0, name.size()) != name || end <= name.size() ||
        rest_[name.size()] != ' ') {
      ok_ = false;
      return {};
    }
    std::string_view value =
        rest_.substr(name.size() + 1, end - name.size() - 1);
    rest_.remove_prefix(end + 1);
    return value;
  }

  template <typename T>
  T Number(std::string_view& text) {
    T value{};
    std::size_t end = text.find(' ');
    std::string_view digits = text.substr(0, end);
    auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the field: "12x" stops early and spoils the record. A single blank
    // behind the last number gets past this, but not past the comparison in ParseProgress.
    if (digits.empty() || ec != std::errc() ||
        ptr != digits.data() + digits.size()) {
      ok_ = false;
    }
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    return value;
  }

  FileId Id(std::string_view name) {
    std::string_view text = Line(name);
    FileId id;
    id.dev = Number<std::uint64_t>(text);
    id.ino = Number<std::uint64_t>(text);
    id.birth_sec = Number<std::int64_t>(text);
    id.birth_nsec = Number<std::uint32_t>(text);
    if (!text.empty()) ok_ = false;
    return id;
  }

  std::uint64_t Count(std::string_view name) {
    std::string_view text = Line(name);
    std::uint64_t n = Number<std::uint64_t>(text);
    if (!text.empty()) ok_ = false;
    return n;
  }

  // The next line begins with name and a blank.
  bool Has(std::string_view name) const {
    return rest_.substr(0, name.size()) == name &&
           rest_.substr(name.size(), 1) == " ";
  }

  std::string Bytes(std::string_view name) {
    std::string_view text = Line(name);
    if (text == "-") return {};  // an empty key
    std::string out;
    if (text.size() % 2 != 0) ok_ = false;
    for (std::size_t i = 0; ok_ && i < text.size(); i += 2) {
      unsigned value = 0;
      auto [ptr, ec] =
          std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
      // "4g" converts to 4 without an error; that ptr moved by one digit and not two gives it
      // away.
      if (ec != std::errc() || ptr != text.data() + i + 2) ok_ = false;
      out += static_cast<char>(value);
    }
    return out;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

std::string Body(const Progress& p) {
  std::string text(kMagic);
  text += "input " + Id(p.input) + "\n";
  text += "from " + std::to_string(p.from) + "\n";
  text += "output " + Id(p.output) + "\n";
  text += "length " + std::to_string(p.length) + "\n";
  text += "key " + (p.key.empty() ? std::string("-") : Hex(p.key)) + "\n";
  if (p.held) text += "held 1\n";
  if (p.no_output) text += "no-output 1\n";
  // Only a conversion that set mail aside names a set-aside file.
  if (p.aside != FileId()) {
    text += "aside " + Id(p.aside) + "\n";
    text += "aside-length " + std::to_string(p.aside_length) + "\n";
  }
  // Only a conversion that set mail aside has anything to tell, so the
  // records of all others read as they always did.
  if (!p.told.empty()) {
    // The status travels with told: when told is empty it is not written, and reads back as 0.
    text += "told " + Hex(p.told) + "\n";
    text += "status " + std::to_string(p.status) + "\n";
  }
  return text;
}

}  // namespace

std::string RecordKey(std::string_view key) {
  if (key.size() <= kKeyMax) return std::string(key);
  // Without a line feed find returns npos, and min leaves 64. A 600-byte key whose first line is
  // "abc" becomes "abc", a line feed and "digest 600 " with the hash.
  std::size_t head = std::min<std::size_t>(key.find('\n'), 64);
  return std::string(key.substr(0, head)) + "\ndigest " +
         std::to_string(key.size()) + " " + std::to_string(Fnv1a(key));
}

std::string FormatProgress(const Progress& p) {
  std::string text = Body(p);
  return text + "check " + std::to_string(Fnv1a(text)) + "\n";
}

std::optional<Progress> ParseProgress(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Fields f(bytes.substr(kMagic.size()));
  Progress p;
  p.input = f.Id("input");
  p.from = f.Count("from");
  p.output = f.Id("output");
  p.length = f.Count("length");
  p.key = f.Bytes("key");
  // Optional lines are looked for before they are read, as Line spoils the record over a missing
  // one. "held 0" parses as false, which Body leaves out, so the comparison below rejects it.
  if (f.Has("held")) p.held = f.Count("held") == 1;
  if (f.Has("no-output")) p.no_output = f.Count("no-output") == 1;
  if (f.Has("aside")) {
    p.aside = f.Id("aside");
    p.aside_length = f.Count("aside-length");
  }
  if (f.Has("told")) {
    p.told = f.Bytes("told");
    // A status of 256 is masked to 0 and then fails the comparison, so only 0 to 255 can be read
    // back.
    p.status = static_cast<int>(f.Count("status") & 0xff);
  }
  std::uint64_t check = f.Count("check");
  // Formatting it again must give the very same bytes, or some of them
  // were not written by us.
  if (!f.ok() || !f.done() || check != Fnv1a(Body(p)) ||
      FormatProgress(p) != bytes) {
    return std::nullopt;
  }
  return p;
}

namespace {

// Writes the record p into the file at path, made anew, and flushes it
// with sync. Returns 0 or an errno.
int WriteRecordFile(const std::string& path, const Progress& p, bool sync) {
  std::string bytes = FormatProgress(p);
  int fd = CreateFresh(path, 0600);
  if (fd < 0) return errno;
  int err = WriteFully(fd, bytes.data(), bytes.size());
  if (err == 0 && sync && TheDisk().Sync(fd) != 0) {
    err = errno;
  }
  // Closed after a failed write too; the first error is the one reported.
  if (TheDisk().Close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int WriteProgress(const std::string& path, const std::string& tmp,
                  const Progress& p) {
  // Flushed before the rename, so that path does not come to name bytes that a power cut can still
  // lose. An error from the directory flush arrives when path has already been replaced.
  int err = WriteRecordFile(tmp, p, /*sync=*/true);
  if (err == 0 && TheDisk().Rename(tmp, path) != 0) err = errno;
  return err != 0 ? err : SyncParentDir(path);
}

int NoteProgress(const std::string& path, const std::string& tmp,
                 const Progress& p) {
  int err = WriteRecordFile(tmp, p, /*sync=*/false);
  if (err == 0 && TheDisk().Rename(tmp, path) != 0) err = errno;
  return err;
}

int ReadProgress(const std::string& path, Progress& p) {
  int fd = OpenSafe(path, O_RDONLY);
  if (fd < 0) return errno;
  // One byte over the limit: when it is filled, the file is too long, and the rest need not be
  // read.
  std::vector<char> buf(kMaxSize + 1);
  std::size_t size = 0;
  int err = 0;
  while (size < buf.size()) {
    std::int64_t n = TheDisk().Read(fd, buf.data() + size, buf.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  TheDisk().Close(fd);
  if (err != 0) return err;
  std::optional<Progress> parsed =
      size > kMaxSize ? std::nullopt
                      : ParseProgress(std::string_view(buf.data(), size));
  if (!parsed) return EBADMSG;
  p = *parsed;
  return 0;
}

}  // namespace dos
