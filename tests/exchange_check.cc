/*
 * Splits a message into lines at each CR LF, then judges the head by position and the text behind
 * it, and returns the first fault met. The byte checks come first, so the later steps see only
 * lines free of NUL, Ctrl-Z and CR.
 */
#include "exchange_check.h"

#include <vector>

#include "ascii.h"
#include "mailfile.h"
#include "output_line.h"

namespace {

bool ReadsAsEnd(std::string_view line) {
  // Steps by whole pieces, so "/EX" counts only at a piece's start: with pieces of 79 bytes, at
  // offsets 0, 79, 158, not at 80.
  for (std::size_t at = 0; at < line.size(); at += mailfile::kBbsPiece) {
    std::string_view piece = line.substr(at, 3);
    if (EqualsNoCase(piece, "/EX") || EqualsNoCase(piece, "/AB")) return true;
  }
  return false;
}

}  // namespace

std::string ExchangeFault(std::string_view message) {
  if (message.find('\0') != std::string_view::npos) return "a NUL";
  if (message.find('\x1a') != std::string_view::npos) return "a Ctrl-Z";
  std::vector<std::string_view> lines;
  while (!message.empty()) {
    std::size_t lf = message.find('\n');
    // The test for 0 must precede message[lf - 1], which would read before the start.
    if (lf == std::string_view::npos || lf == 0 || message[lf - 1] != '\r') {
      return "a line without CR LF";
    }
    std::string_view line = message.substr(0, lf - 1);
    if (line.find('\r') != std::string_view::npos) return "a lone CR";
    lines.push_back(line);
    message.remove_prefix(lf + 1);
  }
  constexpr std::string_view kHead[] = {
      "To: ", "From: ", "Date: ", "Message-ID: ", "Subject: "};
  // Five head lines, the empty line and the end line make seven; the indexing and back() below
  // rely on it.
  if (lines.size() < std::size(kHead) + 2) return "too few lines";
  for (std::size_t i = 0; i < std::size(kHead); ++i) {
    if (!lines[i].starts_with(kHead[i])) {
      return "header line " + std::to_string(i + 1) + " is not " +
             std::string(kHead[i]);
    }
    if (ReadsAsEnd(lines[i].substr(kHead[i].size()))) {
      return "a header value that reads as an end";
    }
  }
  if (!lines[std::size(kHead)].empty()) return "no empty line behind the head";
  if (lines.back() != "/EX") return "no end line at the end";
  // Stops before the last line, whose "/EX" is required.
  for (std::size_t i = std::size(kHead) + 1; i + 1 < lines.size(); ++i) {
    if (mailfile::IsEndLine(lines[i])) return "an end line in the text";
    if (ReadsAsEnd(lines[i])) return "a piece that reads as an end or abort";
  }
  return {};
}
