// Accounting for what the programs wrote, for the fault and kill tests:
// spool files and ECHO.IN split into entries, each entry traced back to
// the message it came from through the output of a reference run.
#ifndef MAIL_CHECK_H_
#define MAIL_CHECK_H_

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mail_check {

// The entries of a spool file or of ECHO.IN, each through its "/EX" line;
// tail holds what stands behind the last one (a partial entry). They point
// into the bytes split.
struct Entries {
  std::vector<std::string_view> whole;
  std::string_view tail;
};
Entries Split(std::string_view bytes);

// Test mail: message i of source tag, with a header that makes its entry
// and its reply unique, and body as its body.
std::string Message(std::string_view tag, int i, std::string_view body);

// A body of varied size, up to about max_bytes: quoted lines of printable
// and 8-bit characters, a few of them long. No line of it is an end line
// or a header line that either program looks at.
std::string Body(std::mt19937& rng, std::size_t max_bytes);

// Messages 0 to n - 1 of tag with bodies of up to max_body bytes.
std::vector<std::string> Messages(std::string_view tag, int n,
                                  std::mt19937& rng, std::size_t max_body);

// The concatenation of parts[from] to parts[to - 1].
std::string Join(const std::vector<std::string>& parts, std::size_t from,
                 std::size_t to);

// Where each entry that a reference run wrote came from.
class Ledger {
 public:
  // The entries that source wrote, in their order.
  void Add(const std::string& source,
           const std::vector<std::string_view>& entries);

  struct Tally {
    // Per source, the index of each of its entries in the order in which
    // they stand in the outputs (one output after the other).
    std::map<std::string, std::vector<int>> order;
    int partial = 0;  // tails, and entries that match no reference entry
  };
  Tally Count(const std::vector<std::string>& outputs) const;

 private:
  std::map<std::string, std::pair<std::string, int>, std::less<>> origin_;
};

// 0, 1, ..., n - 1.
std::vector<int> Upto(int n);

}  // namespace mail_check

#endif  // MAIL_CHECK_H_
