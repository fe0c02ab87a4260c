#include "send_line.h"

#include "ascii.h"

namespace mailfile {

namespace {

constexpr std::size_t kCallMax = 6;
constexpr std::size_t kRouteMax = 31;
constexpr std::size_t kRoutePartMax = 6;

// A call is one word: the BBS takes a blank for the end of a field.
bool OneWord(std::string_view s) {
  return FindInSet(s, " \t", true) == std::string_view::npos;
}

std::string CallFault(std::string_view call) {
  if (call.empty()) return "empty";
  if (!OneWord(call)) return "more than one word";
  if (call.size() > kCallMax) return "more than 6 characters";
  return {};
}

std::string RouteFault(std::string_view route) {
  if (route.size() > kRouteMax) return "a route of more than 31 characters";
  if (route.find('@') != std::string_view::npos) return "a second '@'";
  for (std::size_t begin = 0;;) {
    std::size_t end = route.find('.', begin);
    std::size_t n =
        (end == std::string_view::npos ? route.size() : end) - begin;
    if (n == 0) return "an empty part of the route";
    if (n > kRoutePartMax)
      return "a part of the route of more than 6 characters";
    if (end == std::string_view::npos) return {};
    begin = end + 1;
  }
}

}  // namespace

std::string_view AngleAddress(std::string_view value) {
  std::size_t open = value.rfind('<');
  if (open == std::string_view::npos) return value;
  std::size_t close = value.find('>', open);
  if (close == std::string_view::npos) return value;
  return value.substr(open + 1, close - open - 1);
}

std::string AddresseeFault(std::string_view to) {
  if (!OneWord(to)) return "more than one word";
  std::size_t at = to.find('@');
  std::string_view call = to.substr(0, at);
  if (std::string why = CallFault(call); !why.empty()) return why;
  if (call.find('.') != std::string_view::npos) return "a '.' in the call";
  return at == std::string_view::npos ? std::string()
                                      : RouteFault(to.substr(at + 1));
}

std::string SenderFault(std::string_view from) { return CallFault(from); }

}  // namespace mailfile
