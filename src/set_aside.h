// The pieces of setting a message aside: the file it goes to, why it went
// there, and the count of those set aside that the lines tell of.
//
// A message that a converter cannot handle goes whole, in its own bytes,
// into a visible file beside its input, appended and never overwritten.
// The file holds one whole message after another, each closed by an end
// line, so it reads as the input does. In front of each stands a header
// line of why it is there ("X-Set-Aside: reason"), behind the empty lines
// that may lead its bytes, which a converter takes for any other header
// line when the file is queued again.
#ifndef SET_ASIDE_H_
#define SET_ASIDE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// The DOS name of the set-aside file of the input name: its extension
// replaced by "BAD", or, without one, given it ("ECHO.OUT" -> "ECHO.BAD",
// "A" -> "A.BAD").
std::string AsideName(std::string_view name);

// Whether the set-aside file at path is missing, empty, or ends with a
// whole message: its last line an end line, with its line end. A run
// killed as it appended a message leaves its front part at the end.
bool EndsWhole(const std::string& path);

// What a message gets in the set-aside file behind its bytes, whose last
// one is last: a line end if its last line lacks one, and, when it did not
// end with an end line (ended), the line "/EX".
std::string_view Closing(char last, bool ended);

// The line that stands in front of a message set aside for reason, line
// end included. The reason is a line's text: it holds no line end.
std::string ReasonLine(std::string_view reason);
// The size of ReasonLine(reason).
std::size_t ReasonLineSize(std::string_view reason);
// Copies n bytes of ReasonLine(reason) from at into buf, without building
// it: a message set aside needs its line but once.
void CopyReasonLine(std::string_view reason, std::size_t at, char* buf,
                    std::size_t n);

// Reads size bytes of a message at offset at into buf: 0 or an errno.
using ReadMessage =
    std::function<int(char* buf, std::size_t size, std::uint64_t at)>;

// Where the line of its reason goes into a message of size bytes that read
// reads: in front of its first line that is not empty (or at its end);
// behind its first line when that is an end line, which the scan for the
// message began with. Reads it a piece at a time. Returns 0 or an errno.
int ReasonAt(std::uint64_t size, const ReadMessage& read, std::uint64_t& at);
// Whether a message whose first byte is first has the line of its reason
// in front of all, as most have: its first line is neither empty nor an
// end line.
inline bool ReasonInFront(char first) {
  return first != '\n' && first != '\r' && first != '/';
}

// Why a message is set aside, in the words of the lines that tell of it.
// What is said of its kind is the program's own words, the same for many
// messages: texts that last the run (constants, or Lasting), so that a
// message set aside builds only its own.
struct AsideWhy {
  // Of this message: "message without Subject: line"; its reason line too.
  std::string one;
  std::string_view many;    // of a count of its kind: "messages without ..."
  std::string_view detail;  // what sets it apart in its kind; may be empty
  std::string_view line;    // a line said once before the first of its kind
  int status = 0;           // the exit status it calls for
};

// The text of parts joined, kept for the rest of the run and the same one
// each time: for what is said of a kind, of which there are few, never for
// what a message holds.
std::string_view Lasting(std::initializer_list<std::string_view> parts);

// The messages of a conversion set aside so far, for the lines said when
// its input is settled: the first few named, each on a line of its own,
// then a count per kind, and per detail within it. It stays small,
// however many are counted, so that a progress record can carry it.
class AsideTally {
 public:
  static constexpr std::size_t kNamed = 3;     // messages named
  static constexpr std::size_t kKinds = 8;     // kinds counted apart
  static constexpr std::size_t kDetails = 32;  // details, in all kinds
  static constexpr std::size_t kText = 256;    // bytes kept of each text

  void Add(const AsideWhy& why);

  bool empty() const { return count_ == 0; }
  std::uint64_t count() const { return count_; }
  int status() const { return status_; }

  // The lines, for program and its input, with the set-aside file aside.
  std::string Lines(std::string_view program, std::string_view input,
                    std::string_view aside) const;

  // As a record carries it: the counts in a fixed width, so that its size
  // does not grow with them.
  std::string Encode() const;
  static std::optional<AsideTally> Decode(std::string_view bytes);

  friend bool operator==(const AsideTally&, const AsideTally&) = default;

 private:
  struct Detail {
    std::string text;
    std::uint64_t count = 0;
    friend bool operator==(const Detail&, const Detail&) = default;
  };
  struct Kind {
    std::string many, line;
    std::string first;  // the one of its first message
    std::uint64_t count = 0;
    std::uint64_t named = 0;  // of them named on lines of their own
    std::vector<Detail> details;
    friend bool operator==(const Kind&, const Kind&) = default;
  };
  struct Named {
    std::string one;
    std::size_t kind = 0;
    friend bool operator==(const Named&, const Named&) = default;
  };

  std::size_t KindOf(const AsideWhy& why);

  std::uint64_t count_ = 0;
  int status_ = 0;
  std::vector<Named> named_;
  std::vector<Kind> kinds_;
  std::size_t details_ = 0;
};

// A count as the lines show it: 1,873.
std::string CountText(std::uint64_t n);

}  // namespace dos

#endif  // SET_ASIDE_H_
