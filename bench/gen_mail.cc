// Writes a realistic mail exchange file of n messages (also usable as an
// ECHO.OUT): RFC 822 header lines, an empty line, a body of a few lines to
// a few hundred, "/EX"; CR LF line ends; the same bytes for the same seed.
// With --short, everyday traffic instead: the five header lines To, From,
// Date, Message-ID and Subject, and a body of 2 to 19 lines of 3 to 13
// short words.
//
//   gen_mail [--short] <messages> <seed> <output file>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kWords[] = {
    "the",   "link",    "to",      "station", "is",      "up",      "again",
    "after", "repair",  "of",      "antenna", "on",      "80",      "m",
    "band",  "we",      "have",    "heard",   "your",    "signal",  "with",
    "QSB",   "tonight", "please",  "send",    "QSL",     "via",     "bureau",
    "73",    "de",      "gateway", "mailbox", "message", "forward", "route",
};
constexpr std::string_view kCalls[] = {"dk5xy",  "g4abc", "oe3wkl", "db0abc",
                                       "dl1abc", "f6xyz", "pa3zzz", "ok1kkk"};

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string_view Call() { return kCalls[Pick(std::size(kCalls))]; }

  void Words(std::string& out, std::size_t min, std::size_t max) {
    for (std::size_t n = min + Pick(max - min + 1); n > 0; --n) {
      out += kWords[Pick(std::size(kWords))];
      if (n > 1) out += ' ';
    }
  }

  void Text(std::string& out, std::size_t min, std::size_t max) {
    std::size_t len = min + Pick(max - min + 1);
    std::size_t start = out.size();
    while (out.size() - start < len) {
      if (out.size() > start) out += ' ';
      out += kWords[Pick(std::size(kWords))];
    }
  }

  // Mostly short bodies, some long ones: a few lines to a few hundred.
  std::size_t BodyLines() {
    std::geometric_distribution<std::size_t> g(1.0 / 25);
    std::size_t n = 2 + g(rng_);
    return n > 400 ? 400 : n;
  }

  // A BBS call and route, as the BBS can take them.
  void Head(std::string& out, std::size_t i) {
    out += "To: " + std::string(Call()) + "@db0xyz.ampr.org\r\n";
    out += "From: " + std::string(Call()) + "@mail.example.org\r\n";
    out += "Date: Mon, 14 Dec 2026 18:02:11 +0100\r\n";
    out += "Message-ID: <" + std::to_string(i) + ".4411@mail.example.org>\r\n";
  }

  void Short(std::string& out, std::size_t i) {
    Head(out, i);
    out += "Subject: ";
    Words(out, 3, 13);
    out += "\r\n\r\n";
    for (std::size_t n = 2 + Pick(18); n > 0; --n) {
      Words(out, 3, 13);
      out += "\r\n";
    }
    out += "/EX\r\n";
  }

  void Message(std::string& out, std::size_t i) {
    Head(out, i);
    if (Pick(3) == 0) {
      out +=
          "Received: from relay.example.org by gw.example.net; Mon, 14 "
          "Dec 2026 18:02:09 +0100\r\n";
    }
    out += "Subject: ";
    Text(out, 8, 50);
    out += "\r\n\r\n";
    for (std::size_t n = BodyLines(); n > 0; --n) {
      Text(out, 0, 76);
      out += "\r\n";
    }
    out += "/EX\r\n";
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  bool short_mail = argc > 1 && std::string_view(argv[1]) == "--short";
  if (short_mail) {
    --argc;
    ++argv;
  }
  if (argc != 4) {
    std::fputs("usage: gen_mail [--short] <messages> <seed> <output file>\n",
               stderr);
    return 2;
  }
  std::size_t n = std::strtoull(argv[1], nullptr, 10);
  Gen gen(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (short_mail) {
      gen.Short(out, i);
    } else {
      gen.Message(out, i);
    }
    if (out.size() > (1 << 20) || i + 1 == n) {
      if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) {
        std::perror(argv[3]);
        return 1;
      }
      out.clear();
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
