// rebound, the echo responder: its steps, for main and for drivers that
// answer a queue in-process (tests, fuzzers).
#ifndef REBOUND_H_
#define REBOUND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_reader.h"

// The message being answered. Each message starts empty, so nothing of one
// message can reach the reply to another.
// Its lines are kept one after another in one buffer that the next message
// reuses, so a long queue costs no allocation per line.
struct Message {
  std::uint64_t start = 0;        // in ECHO.OUT, right behind the last one
  std::string mail;               // its lines, each with its line end
  std::vector<std::size_t> ends;  // where each line ends in mail
  std::optional<std::string> sj;  // first Subject: token
  std::optional<std::string> fr;  // first From: token

  std::size_t lines() const { return ends.size(); }
  std::string_view line(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(mail).substr(begin, ends[i] - begin);
  }
};

enum class Got { kMail, kEnd, kTooLong };

// Says "Not enough memory" on standard error and ends with status 1.
[[noreturn]] void NeMem();

// The subject of a Subject: line; none when its value is empty.
std::optional<std::string> GetRealSub(std::string_view str);

// The sender of a From: line: behind the colon up to the first '@'.
std::optional<std::string> GetRealFrom(std::string_view str);

// Reads the next message of fp into m.
Got GetOneMail(dos::TextReader& fp, Message& m);

// Appends the reply to m to fp.
void PutOneMail(std::string& fp, const Message& m);

// One run: answers ECHO.OUT of the current directory into ECHO.IN;
// returns the exit status.
int AnswerQueue();

#endif  // REBOUND_H_
