#include "echo_mail.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "fnv.h"
#include "send_line.h"

namespace mailside {

namespace {

// Bytes of a Subject: value kept: far more than any title the BBS keeps
// (60), and short enough that its encoded words fold into lines of legal
// length.
constexpr std::size_t kSubjectMax = 900;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// GMime, set up once for the process.
void InitGMime() {
  static const bool done = [] {
    g_mime_init();
    return true;
  }();
  (void)done;
}

std::string Hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 15];
  return out;
}

// The subject as a header holds it: a control byte, which no header
// holds, a blank; cut at kSubjectMax, in front of a UTF-8 character it
// would cut.
std::string CleanSubject(std::string_view subject) {
  std::string s(subject.substr(0, kSubjectMax));
  if (subject.size() > kSubjectMax) {
    std::size_t cut = s.size();
    while (cut > 0 && (static_cast<unsigned char>(s[cut - 1]) & 0xC0) == 0x80) {
      --cut;
    }
    if (cut > 0 && static_cast<unsigned char>(s[cut - 1]) >= 0xC0) {
      s.resize(cut - 1);
    }
  }
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return s;
}

// The Subject: line, its words encoded where they are not ASCII and the
// line folded, line end included.
std::string SubjectLine(std::string_view subject, std::string_view charset) {
  InitGMime();
  std::string s = CleanSubject(subject);
  std::string cs(charset);
  // GMime encodes from UTF-8; a byte the charset does not know becomes '?'.
  GText utf8(g_convert_with_fallback(s.data(), static_cast<gssize>(s.size()),
                                     "UTF-8", cs.c_str(), "?", nullptr, nullptr,
                                     nullptr));
  if (!utf8) {
    for (char& c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    utf8.reset(g_strdup(s.c_str()));
  }
  GText encoded(
      g_mime_utils_header_encode_text(nullptr, utf8.get(), cs.c_str()));
  std::string line = "Subject: " + std::string(encoded ? encoded.get() : "");
  GText folded(
      g_mime_utils_unstructured_header_fold(nullptr, nullptr, line.c_str()));
  std::string out = folded ? folded.get() : line + "\n";
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string MailDate(std::int64_t ns) {
  std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n =
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string DomainFault(std::string_view domain) {
  if (domain.empty()) return "empty";
  std::size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      if (label == 0) return "an empty label";
      label = 0;
    } else if (IsAlnum(c) || c == '-') {
      ++label;
    } else {
      return "a character other than a letter, a digit, '-' or '.'";
    }
  }
  if (label == 0) return "an empty label";
  return {};
}

std::string AddressFault(std::string_view address) {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "no '@'";
  std::string_view local = address.substr(0, at);
  if (local.empty()) return "an empty local part";
  for (char c : local) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') {
      return "a character in its local part other than a letter, a digit "
             "or one of \"._+-\"";
    }
  }
  if (std::string why = DomainFault(address.substr(at + 1)); !why.empty()) {
    return "a domain with " + why;
  }
  return {};
}

std::string EchoMessageId(std::uint64_t hash, const dos::FileId& file,
                          std::uint64_t at, std::string_view domain) {
  std::string place =
      std::to_string(file.dev) + " " + std::to_string(file.ino) + " " +
      std::to_string(file.birth_sec) + " " + std::to_string(file.birth_nsec) +
      " " + std::to_string(at);
  return "<echo." + Hex16(hash) + "." + Hex16(dos::Fnv1a(place)) + "@" +
         std::string(domain) + ">";
}

std::string EchoMailHead(const EchoHead& h) {
  std::string head = "To: " + h.to + "\nFrom: " + h.from + "\n";
  head += SubjectLine(h.subject, h.charset);
  head += "Date: " + MailDate(h.date_ns) + "\n";
  head += "Message-ID: " + h.message_id + "\n";
  head += "Auto-Submitted: auto-replied\n";
  head += "MIME-Version: 1.0\n";
  head += "Content-Type: text/plain; charset=" + std::string(h.charset) + "\n";
  head += "Content-Transfer-Encoding: 8bit\n\n";
  return head;
}

void AddMailLine(std::string& out, std::string_view piece, bool last) {
  constexpr std::string_view kApart("\0\r", 2);
  for (std::size_t i = 0; i < piece.size();) {
    std::size_t stop = std::min(piece.find_first_of(kApart, i), piece.size());
    out.append(piece.substr(i, stop - i));
    if (stop == piece.size()) return;
    // A CR right at the line end is part of it (CR CR LF).
    if (piece[stop] == '\r' && !(last && stop + 1 == piece.size())) {
      out += '\n';
    }
    i = stop + 1;
  }
}

bool CharsetKnown(std::string_view charset) {
  // A name, as a MIME parameter holds it unquoted, and nothing iconv would
  // take for more (as "//TRANSLIT").
  if (charset.empty()) return false;
  for (char c : charset) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.' && c != ':') {
      return false;
    }
  }
  std::string cs(charset);
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

}  // namespace mailside
