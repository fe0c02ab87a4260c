#include "set_aside.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "disk.h"
#include "mailfile.h"
#include "stderr_line.h"

namespace dos {

std::string AsideName(std::string_view name) {
  std::size_t last = name.find_last_of("\\/:");
  last = last == std::string_view::npos ? 0 : last + 1;
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot <= last) dot = name.size();
  return std::string(name.substr(0, dot)) + ".BAD";
}

bool EndsWhole(const std::string& path) {
  int fd = OpenSafe(path, O_RDONLY);
  if (fd < 0) return errno == ENOENT;
  FileStat st;
  char tail[16];
  std::int64_t n = 0;
  if (TheDisk().Stat(fd, st) == 0 && st.size > 0) {
    std::uint64_t want = std::min<std::uint64_t>(sizeof tail, st.size);
    n = ReadFully(fd, tail, want, st.size - want);
    if (n != static_cast<std::int64_t>(want)) n = -1;
  }
  TheDisk().Close(fd);
  if (n <= 0) return n == 0;
  std::string_view t(tail, static_cast<std::size_t>(n));
  if (!t.ends_with('\n')) return false;
  t.remove_suffix(1);
  if (t.ends_with('\r')) t.remove_suffix(1);
  std::size_t lf = t.rfind('\n');
  if (lf == std::string_view::npos && t.size() + 2 < st.size) return false;
  return mailfile::IsEndLine(lf == std::string_view::npos ? t
                                                          : t.substr(lf + 1));
}

namespace {

// The parts of a reason line: its front, the reason and its line end.
constexpr std::string_view kReasonEnd = "\r\n";

}  // namespace

std::string ReasonLine(std::string_view reason) {
  std::string line(ReasonLineSize(reason), '\0');
  CopyReasonLine(reason, 0, line.data(), line.size());
  return line;
}

std::size_t ReasonLineSize(std::string_view reason) {
  return mailfile::kSetAside.size() + 1 + reason.size() + kReasonEnd.size();
}

void CopyReasonLine(std::string_view reason, std::size_t at, char* buf,
                    std::size_t n) {
  const std::string_view front = mailfile::kSetAside;
  if (at == 0 && n == ReasonLineSize(reason)) {  // mostly all of it at once
    buf = std::copy(front.begin(), front.end(), buf);
    *buf++ = ' ';
    buf = std::copy(reason.begin(), reason.end(), buf);
    std::copy(kReasonEnd.begin(), kReasonEnd.end(), buf);
    return;
  }
  for (std::string_view part :
       {front, std::string_view(" "), reason, kReasonEnd}) {
    if (n == 0) return;
    if (at >= part.size()) {
      at -= part.size();
      continue;
    }
    std::size_t k = std::min(n, part.size() - at);
    part.copy(buf, k, at);
    buf += k;
    n -= k;
    at = 0;
  }
}

namespace {

constexpr std::size_t kLook = 256;  // bytes looked at a time

// Whether the first line of a message is an end line on its own bytes: a
// CR right before its LF belongs to its line end, and a stray Ctrl-Z makes
// it a body line. Then its length with its LF in lf, and 0 returned; else
// lf is 0.
int FirstEndLine(std::uint64_t size, const ReadMessage& read,
                 std::uint64_t& lf) {
  lf = 0;
  std::string text;  // its bytes, while few enough for one
  std::array<char, kLook> buf;
  for (std::uint64_t at = 0; at < size;) {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), size - at));
    if (int err = read(buf.data(), n, at)) return err;
    for (std::size_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (text.ends_with('\r')) text.pop_back();
        if (mailfile::IsEndLine(text)) lf = at + i + 1;
        return 0;
      }
      text += c;
      if (text.size() > 4) return 0;  // longer than "/EX" and a CR
    }
    at += n;
  }
  return 0;
}

}  // namespace

int ReasonAt(std::uint64_t size, const ReadMessage& read, std::uint64_t& at) {
  at = 0;
  // Most messages begin with a line that is neither empty nor an end
  // line: its first byte tells.
  if (size > 0) {
    char first = 0;
    if (int err = read(&first, 1, 0)) return err;
    if (ReasonInFront(first)) return 0;
  }
  std::array<char, kLook> buf;
  while (at < size) {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), size - at));
    if (int err = read(buf.data(), n, at)) return err;
    std::size_t i = 0;
    for (;;) {
      if (i < n && buf[i] == '\n') {
        i += 1;
      } else if (i + 1 < n && buf[i] == '\r' && buf[i + 1] == '\n') {
        i += 2;
      } else {
        break;
      }
    }
    at += i;
    if (i == n) continue;  // empty lines to its end: read on
    // A CR last in the piece may begin a CR LF: looked at again with the
    // next one.
    if (i + 1 == n && buf[i] == '\r' && at + 1 < size) continue;
    break;
  }
  if (at > 0) return 0;
  // An end line that a message begins with is one of its lines, as the
  // scan for it begins there; in front of it, the reason would stand
  // alone as a message of its own.
  std::uint64_t lf = 0;
  if (int err = FirstEndLine(size, read, lf)) return err;
  at = lf;
  return 0;
}

std::string_view Closing(char last, bool ended) {
  if (last == '\n') return ended ? "" : "/EX\r\n";
  return ended ? "\r\n" : "\r\n/EX\r\n";
}

namespace {

// Whether parts joined read text.
bool Joins(std::initializer_list<std::string_view> parts,
           std::string_view text) {
  for (std::string_view part : parts) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
  }
  return text.empty();
}

}  // namespace

std::string_view Lasting(std::initializer_list<std::string_view> parts) {
  static std::set<std::string, std::less<>> kept;
  static std::string joined;  // its room stays for the next
  // Messages of a kind come in runs: mostly it is the last one again.
  static std::string_view last;
  if (!last.empty() && Joins(parts, last)) return last;
  joined.clear();
  for (std::string_view part : parts) joined.append(part);
  auto it = kept.find(joined);
  if (it == kept.end()) it = kept.insert(joined).first;
  last = *it;
  return last;
}

std::string CountText(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

std::string_view Cut(std::string_view text) {
  return text.substr(0, AsideTally::kText);
}

std::string Kept(std::string_view text) { return std::string(Cut(text)); }

}  // namespace

std::size_t AsideTally::KindOf(const AsideWhy& why) {
  std::string_view many = Cut(why.many), line = Cut(why.line);
  for (std::size_t k = 0; k < kinds_.size(); ++k) {
    if (kinds_[k].many == many && kinds_[k].line == line) return k;
  }
  // More kinds than any converter has: the last one counts them.
  if (kinds_.size() == kKinds) return kKinds - 1;
  kinds_.push_back(
      Kind{std::string(many), std::string(line), Kept(why.one), 0, 0, {}});
  return kinds_.size() - 1;
}

void AsideTally::Add(const AsideWhy& why) {
  std::size_t k = KindOf(why);
  Kind& kind = kinds_[k];
  ++count_;
  ++kind.count;
  status_ = std::max(status_, why.status);  // 4 for a long one tells most
  if (named_.size() < kNamed) {
    named_.push_back(Named{Kept(why.one), k});
    ++kind.named;
  }
  if (why.detail.empty()) return;
  std::string_view detail = Cut(why.detail);
  for (Detail& d : kind.details) {
    if (d.text == detail) {
      ++d.count;
      return;
    }
  }
  // Past the bound a detail is counted in its kind alone.
  if (details_ == kDetails) return;
  ++details_;
  kind.details.push_back(Detail{std::string(detail), 1});
}

std::string AsideTally::Lines(std::string_view program, std::string_view input,
                              std::string_view aside) const {
  const std::string where = " set aside in " + std::string(aside);
  std::vector<bool> said(kinds_.size());
  std::string lines;
  // A kind's own line comes once, before the first line of its kind.
  auto open = [&](std::size_t k) {
    if (!said[k]) lines += kinds_[k].line;
    said[k] = true;
  };
  for (const Named& n : named_) {
    open(n.kind);
    lines += Complaint(program, input, n.one + where);
  }
  for (std::size_t k = 0; k < kinds_.size(); ++k) {
    const Kind& kind = kinds_[k];
    if (kind.count == kind.named) continue;
    open(k);
    if (kind.count == 1) {
      lines += Complaint(program, input, kind.first + where);
      continue;
    }
    std::string what = CountText(kind.count) + " " + kind.many;
    for (std::size_t d = 0; d < kind.details.size(); ++d) {
      what += d == 0 ? " (" : "; ";
      what += kind.details[d].text + ": " + CountText(kind.details[d].count);
    }
    if (!kind.details.empty()) what += ")";
    lines += Complaint(program, input, what + where);
  }
  return lines;
}

namespace {

// Numbers in 16 hex digits, texts behind their length: a count of
// 100,000 takes the room of one of 10.
void Put(std::string& out, std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4)
    out += kDigits[(n >> shift) & 15];
}

void Put(std::string& out, std::string_view text) {
  Put(out, text.size());
  out.append(text);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  bool done() const { return rest_.empty(); }

  std::uint64_t Number() {
    std::uint64_t n = 0;
    if (rest_.size() < 16) {
      ok_ = false;
      return 0;
    }
    auto [p, ec] = std::from_chars(rest_.data(), rest_.data() + 16, n, 16);
    if (ec != std::errc() || p != rest_.data() + 16) ok_ = false;
    rest_.remove_prefix(16);
    return n;
  }

  std::string Text() {
    std::uint64_t n = Number();
    if (!ok_ || n > AsideTally::kText || n > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string text(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return text;
  }

  // A count of things no more than most.
  std::uint64_t Count(std::uint64_t most) {
    std::uint64_t n = Number();
    if (n > most) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

std::string AsideTally::Encode() const {
  std::string out;
  Put(out, count_);
  Put(out, static_cast<std::uint64_t>(status_));
  Put(out, named_.size());
  for (const Named& n : named_) {
    Put(out, n.one);
    Put(out, n.kind);
  }
  Put(out, kinds_.size());
  for (const Kind& k : kinds_) {
    Put(out, k.many);
    Put(out, k.line);
    Put(out, k.first);
    Put(out, k.count);
    Put(out, k.named);
    Put(out, k.details.size());
    for (const Detail& d : k.details) {
      Put(out, d.text);
      Put(out, d.count);
    }
  }
  return out;
}

std::optional<AsideTally> AsideTally::Decode(std::string_view bytes) {
  Reader r(bytes);
  AsideTally t;
  t.count_ = r.Number();
  t.status_ = static_cast<int>(r.Count(255));
  t.named_.resize(r.Count(kNamed));
  for (Named& n : t.named_) {
    n.one = r.Text();
    n.kind = r.Count(kKinds - 1);
  }
  t.kinds_.resize(r.Count(kKinds));
  for (Kind& k : t.kinds_) {
    k.many = r.Text();
    k.line = r.Text();
    k.first = r.Text();
    k.count = r.Number();
    k.named = r.Number();
    k.details.resize(r.Count(kDetails - t.details_));
    t.details_ += k.details.size();
    for (Detail& d : k.details) {
      d.text = r.Text();
      d.count = r.Number();
    }
  }
  // Only what Encode makes, whole, is one.
  if (!r.ok() || !r.done() || t.Encode() != bytes) return std::nullopt;
  for (const Named& n : t.named_) {
    if (n.kind >= t.kinds_.size()) return std::nullopt;
  }
  return t;
}

}  // namespace dos
