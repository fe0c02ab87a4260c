/*
 * Builds numbered test messages and traces what the programs wrote back to them. Split cuts output
 * at its end lines, Ledger::Add records the entries of a reference run by their full bytes, and
 * Ledger::Count looks up the entries of later outputs among them. Add must come first, as an entry
 * it has not recorded counts as partial.
 */
#include "mail_check.h"

#include <numeric>

namespace mail_check {

Entries Split(std::string_view bytes) {
  Entries e;
  std::size_t begin = 0;  // of the entry being read
  std::size_t line = 0;   // of the line being read
  for (;;) {
    std::size_t end = bytes.find("\r\n", line);
    if (end == std::string_view::npos) break;
    // Only a line of exactly "/EX" ends an entry: "a\r\n/EX\r\nb" gives one whole entry of 8 bytes
    // and the tail "b".
    if (bytes.substr(line, end - line) == "/EX") {
      e.whole.push_back(bytes.substr(begin, end + 2 - begin));
      begin = end + 2;
    }
    line = end + 2;
  }
  e.tail = bytes.substr(begin);
  return e;
}

// The body must be empty or end in CRLF, or the end line would run into its last line.
std::string Message(std::string_view tag, int i, std::string_view body) {
  std::string id = std::string(tag) + std::to_string(i);
  return "To: " + id + "\r\nFrom: " + id + "@x\r\nSubject: " + id +
         " test\r\n\r\n" + std::string(body) + "/EX\r\n";
}

std::string Body(std::mt19937& rng, std::size_t max_bytes) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 "
      ".,;-\xe4\xf6\xfc\xdf";
  std::uniform_int_distribution<std::size_t> size(0, max_bytes);
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::uniform_int_distribution<int> shape(0, 19);
  std::size_t want = size(rng);
  std::string body;
  while (body.size() < want) {
    int s = shape(rng);
    // Of 20 shapes, one is an empty quoted line, one takes all that is still wanted, and the
    // others give 8 to 76 characters. The last line is not cut, so the body can pass want by up to
    // 79 bytes.
    std::size_t len = s == 0 ? 0 : s == 1 ? want - body.size() : s * 4;
    // A line never starts with a letter, so it is never a header line.
    body += "> ";
    for (std::size_t i = 0; i < len; ++i) body += kChars[pick(rng)];
    body += "\r\n";
  }
  return body;
}

std::vector<std::string> Messages(std::string_view tag, int n,
                                  std::mt19937& rng, std::size_t max_body) {
  std::vector<std::string> messages;
  for (int i = 0; i < n; ++i) {
    messages.push_back(Message(tag, i, Body(rng, max_body)));
  }
  return messages;
}

std::string Join(const std::vector<std::string>& parts, std::size_t from,
                 std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) joined += parts[i];
  return joined;
}

void Ledger::Add(const std::string& source,
                 const std::vector<std::string_view>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Equal entries would keep only the last origin, so the bytes of each must be unique.
    origin_[std::string(entries[i])] = {source, static_cast<int>(i)};
  }
}

Ledger::Tally Ledger::Count(const std::vector<std::string>& outputs) const {
  Tally t;
  for (const std::string& output : outputs) {
    Entries e = Split(output);
    if (!e.tail.empty()) ++t.partial;
    for (std::string_view entry : e.whole) {
      auto it = origin_.find(entry);
      if (it == origin_.end()) {
        // A half entry that merged with the next one has a proper end line but matches nothing, so
        // it is caught here.
        ++t.partial;
      } else {
        t.order[it->second.first].push_back(it->second.second);
      }
    }
  }
  return t;
}

std::vector<int> Upto(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

}  // namespace mail_check
