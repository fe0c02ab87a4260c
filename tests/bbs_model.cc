#include "bbs_model.h"

#include <algorithm>
#include <cstdio>

namespace bbs {

namespace {

constexpr std::size_t kPiece = 79;      // bytes the BBS reads at a time
constexpr std::size_t kTitleKept = 60;  // characters of a title it stores
constexpr std::size_t kCallMax = 6;     // of an addressee or sender
constexpr std::size_t kRouteMax = 31;   // of a route
constexpr std::size_t kRoutePartMax = 6;
constexpr std::string_view kCut("\0\x1a", 2);  // NUL, Ctrl-Z

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool BeginsNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Upper(text[i]) != Upper(word[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// What one read of the BBS gives: a piece of a line.
struct Piece {
  std::string text;  // CRs deleted, without its LF, cut at NUL or Ctrl-Z
  bool tested;       // tested as if it began a line
  bool ended;        // its line ends with it
};

// Reads a file the way the BBS does, piece by piece.
class Cursor {
 public:
  Cursor(std::string_view file, std::uint64_t at)
      : file_(file), at_(std::min<std::uint64_t>(at, file.size())) {}

  std::uint64_t at() const { return at_; }
  bool AtEnd() const { return at_ >= file_.size(); }

  // The next piece: 79 bytes, or up to its line's LF if that comes first.
  // False at the end of the file.
  bool Next(Piece& p) {
    if (AtEnd()) return false;
    std::string_view rest = file_.substr(at_);
    std::size_t lf = rest.find('\n');
    std::string_view raw = rest.substr(
        0,
        std::min(kPiece, lf == std::string_view::npos ? rest.size() : lf + 1));
    at_ += raw.size();
    p.text.clear();
    for (char c : raw) {
      if (c != '\r') p.text.push_back(c);
    }
    p.tested = !joined_;
    p.ended = !p.text.empty() && p.text.back() == '\n';
    if (p.ended) p.text.pop_back();
    std::size_t cut = p.text.find_first_of(kCut);
    joined_ = cut != std::string::npos;
    if (joined_) {
      // The rest of the line and its line end go; the next line joins.
      p.text.resize(cut);
      if (!p.ended) SkipLine();
      p.ended = false;
    }
    return true;
  }

 private:
  void SkipLine() {
    std::size_t lf = file_.find('\n', at_);
    at_ = lf == std::string_view::npos ? file_.size() : lf + 1;
  }

  std::string_view file_;
  std::uint64_t at_;
  bool joined_ = false;  // the next piece continues a line cut short
};

bool IsSendLine(std::string_view text) {
  return text.size() >= 2 && (text[0] == 'S' || text[0] == 's') &&
         (text[1] == ' ' || (text.size() >= 3 && text[2] == ' '));
}

bool RouteTaken(std::string_view route) {
  if (route.empty() || route.size() > kRouteMax || route.back() == '.') {
    return false;
  }
  for (std::size_t begin = 0; begin <= route.size();) {
    std::size_t dot = std::min(route.find('.', begin), route.size());
    if (dot - begin > kRoutePartMax) return false;
    begin = dot + 1;
  }
  return true;
}

void SkipBlanks(std::string_view& rest) {
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
}

// Fills the addressee, route and sender of m from a send line; returns
// what the BBS does not take in it, or nothing.
std::string ParseSendLine(std::string_view line, Message& m,
                          std::string_view own_call) {
  std::size_t word = line.find(' ');  // "SP", "S", "So"
  m.type = word >= 2 ? line[1] : 0;
  std::string_view rest = line.substr(word);
  SkipBlanks(rest);
  std::string_view to = rest.substr(0, rest.find_first_of(" @<"));
  rest.remove_prefix(to.size());
  SkipBlanks(rest);
  bool routed = rest.starts_with('@');
  if (routed) {
    rest.remove_prefix(1);
    SkipBlanks(rest);
    std::string_view route = rest.substr(0, rest.find_first_of(" <"));
    m.route = route;
    rest.remove_prefix(route.size());
    SkipBlanks(rest);
  }
  std::size_t lt = std::min(rest.find('<'), rest.size());
  std::string_view between = rest.substr(0, lt);
  std::string_view from = lt < rest.size() ? Trim(rest.substr(lt + 1)) : "";
  if (from.empty()) from = own_call;
  for (char c : to) m.to.push_back(Upper(c));
  m.from = from;
  if (!between.empty()) return "words between the addressee and '<'";
  if (to.empty() || to.size() > kCallMax) {
    return "addressee of " + std::to_string(to.size()) + " characters";
  }
  if (to.find('.') != std::string_view::npos) return "addressee with a '.'";
  if (routed && !RouteTaken(m.route)) return "route " + m.route;
  if (from.find(' ') != std::string_view::npos) return "sender of two words";
  if (from.size() > kCallMax) {
    return "sender of " + std::to_string(from.size()) + " characters";
  }
  return {};
}

std::string Title(std::string_view piece) {
  return std::string(Trim(Trim(piece).substr(0, kTitleKept)));
}

enum class BodyEnd { kEnd, kAbort, kEndOfFile };

// Reads body lines into body up to the piece that ends the entry.
BodyEnd ReadBody(Cursor& c, std::vector<std::string>& body) {
  std::string line;
  Piece p;
  while (c.Next(p)) {
    bool end = p.tested && BeginsNoCase(p.text, "/EX");
    bool abort = p.tested && BeginsNoCase(p.text, "/AB");
    if (end || abort) {
      // What stood in front of it on its line was read as text.
      if (!line.empty()) body.push_back(line);
      return end ? BodyEnd::kEnd : BodyEnd::kAbort;
    }
    line += p.text;
    if (p.ended) {
      body.push_back(line);
      line.clear();
    }
  }
  return BodyEnd::kEndOfFile;
}

}  // namespace

namespace {

std::string Escaped(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out + "\"";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Message& m) {
  os << "S" << (m.type ? std::string(1, m.type) : "") << " to " << Escaped(m.to)
     << " route " << Escaped(m.route) << " from " << Escaped(m.from)
     << " title " << Escaped(m.title) << " body {";
  for (const std::string& line : m.body) os << " " << Escaped(line);
  return os << " }";
}

Pass ReadEntry(std::string_view file, std::uint64_t offset,
               std::string_view own_call) {
  Pass pass;
  pass.next = file.size();
  pass.at_end = true;
  Cursor c(file, offset);
  Piece send;
  do {
    pass.begin = c.at();
    if (!c.Next(send)) return pass;  // kNone
  } while (!send.tested || !IsSendLine(send.text));
  pass.why = ParseSendLine(send.text, pass.message, own_call);
  Piece title;
  if (!c.Next(title)) {
    pass.outcome = Outcome::kNoEnd;
    return pass;
  }
  pass.message.title = Title(title.text);
  BodyEnd end = ReadBody(c, pass.message.body);
  if (end == BodyEnd::kEndOfFile) {
    pass.outcome = Outcome::kNoEnd;
    return pass;
  }
  pass.next = c.at();
  pass.at_end = c.AtEnd();
  if (end == BodyEnd::kAbort) {
    pass.outcome = Outcome::kAborted;
  } else {
    pass.outcome = pass.why.empty() ? Outcome::kStored : Outcome::kRejected;
  }
  return pass;
}

std::vector<Pass> ReadAll(std::string_view file, std::string_view own_call) {
  std::vector<Pass> passes;
  for (std::uint64_t at = 0;;) {
    Pass p = ReadEntry(file, at, own_call);
    if (p.outcome == Outcome::kNone) break;
    passes.push_back(p);
    if (p.at_end) break;
    at = p.next;
  }
  return passes;
}

std::vector<Message> Import(std::string_view file, std::string_view own_call) {
  std::vector<Message> stored;
  for (Pass& p : ReadAll(file, own_call)) {
    if (p.outcome == Outcome::kStored) stored.push_back(std::move(p.message));
  }
  return stored;
}

}  // namespace bbs
