#include "send_line.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ascii.h"

namespace mailfile {

namespace {

constexpr std::size_t kCallMax = 6;
constexpr std::size_t kRouteMax = 31;
constexpr std::size_t kRoutePartMax = 6;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Left out of the send line by its text rules.
bool LeftOut(char c) { return c == '\0' || c == '\r' || c == '\x1a'; }

// The bytes above, blanks or left out, in a table: one look per byte
// where most values hold none.
constexpr std::array<bool, 256> kBlankOrLeftOut = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\0', '\r', '\x1a'}) t[c] = true;
  return t;
}();

// A call is one word: the BBS takes a blank for the end of a field.
bool OneWord(std::string_view s) {
  return s.find(' ') == std::string_view::npos &&
         s.find('\t') == std::string_view::npos;
}

// Where c first stands in s from from on, or npos: a loop, as the values
// are short, where string_view's find calls memchr for every one.
std::size_t Find(std::string_view s, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

// What is wrong with the length of a call of one word.
std::string_view CallLengthFault(std::string_view call) {
  if (call.empty()) return "empty";
  if (call.size() > kCallMax) return "more than 6 characters";
  return {};
}

std::string_view CallFault(std::string_view call) {
  if (!call.empty() && !OneWord(call)) return "more than one word";
  return CallLengthFault(call);
}

std::string_view RouteFault(std::string_view route) {
  if (route.size() > kRouteMax) return "a route of more than 31 characters";
  if (Find(route, '@') != std::string_view::npos) return "a second '@'";
  for (std::size_t begin = 0;;) {
    std::size_t end = Find(route, '.', begin);
    std::size_t n =
        (end == std::string_view::npos ? route.size() : end) - begin;
    if (n == 0) return "an empty part of the route";
    if (n > kRoutePartMax)
      return "a part of the route of more than 6 characters";
    if (end == std::string_view::npos) return {};
    begin = end + 1;
  }
}

// The length of the UTF-8 character that begins at s[at], or 0 when none
// does: no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t Utf8Length(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u;
  };
  unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (n == 0) return 0;
  // The second byte's range closes the gaps the lead byte leaves open.
  unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string_view AngleAddress(std::string_view value) {
  // Most values hold no '<': one memchr tells, where rfind looks at every
  // byte.
  if (std::memchr(value.data(), '<', value.size()) == nullptr) return value;
  std::size_t open = value.rfind('<');
  if (open == std::string_view::npos) return value;
  std::size_t close = value.find('>', open);
  if (close == std::string_view::npos) return value;
  return value.substr(open + 1, close - open - 1);
}

void AddSendLineCall(std::string& out, std::string_view value) {
  const std::size_t begin = out.size();
  // Most values hold none of these bytes: they go in one piece.
  std::size_t i = 0;
  while (i < value.size() &&
         !kBlankOrLeftOut[static_cast<unsigned char>(value[i])])
    ++i;
  out.append(value.substr(0, i));
  for (; i < value.size(); ++i) {
    if (LeftOut(value[i])) continue;
    if (!Blank(value[i])) {
      out.push_back(value[i]);
      continue;
    }
    // A run of blanks (with what the text rules leave out among them)
    // stays only between two words.
    std::size_t next = i;
    while (next < value.size() && (Blank(value[next]) || LeftOut(value[next])))
      ++next;
    bool between = out.size() > begin && out.back() != '@' &&
                   next < value.size() && value[next] != '@';
    for (; between && i < next; ++i) {
      if (!LeftOut(value[i])) out.push_back(value[i]);
    }
    i = next - 1;
  }
}

std::string SendLineCall(std::string_view value) {
  std::string call;
  AddSendLineCall(call, value);
  return call;
}

namespace {

// The common addressee, judged in one pass: a call of 1 to 6 characters,
// then perhaps '@' and a route of parts of 1 to 6, at most 31 in all;
// nothing a rule below finds fault with, and nothing the send line leaves
// out, so that it is carried as it stands. False leaves it to the rules.
#if defined(__SSE2__)
// Every x86-64 has vector compares: the value's bytes are looked at all
// at once, as bit masks of the bytes that matter, where a loop would
// branch at the end of every word.
bool PlainAddressee(std::string_view to) {
  const std::size_t n = to.size();
  if (n == 0 || n > kCallMax + 1 + kRouteMax) return false;
  alignas(16) char bytes[48] = {};
  std::memcpy(bytes, to.data(), n);
  // The bytes at or below a blank (blanks, tabs, what the send line leaves
  // out, and other controls, which the rules judge), '<', '@' and '.'.
  std::uint64_t odd = 0, at = 0, dot = 0;
  for (int i = 0; i < 3; ++i) {
    const __m128i v =
        _mm_load_si128(reinterpret_cast<const __m128i*>(bytes) + i);
    auto bits = [i](__m128i equal) {
      return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(equal))}
             << (16 * i);
    };
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v);
    odd |= bits(_mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))));
    at |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('@')));
    dot |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
  }
  const std::uint64_t in = (std::uint64_t{1} << n) - 1;
  if ((odd & in) != 0) return false;
  // The call: up to the '@', or the whole value; no '.' in it.
  const auto call =
      at == 0 ? n : static_cast<std::size_t>(std::countr_zero(at));
  if (call == 0 || call > kCallMax ||
      (dot & ((std::uint64_t{1} << call) - 1)) != 0) {
    return false;
  }
  if (at == 0) return true;
  if ((at & (at - 1)) != 0 || n - call - 1 > kRouteMax) return false;
  // The route's parts lie between the '@', the '.'s and the end: none is
  // empty (no two of those in a row), none longer than kRoutePartMax (no
  // run of more of its bytes).
  const std::uint64_t ends = at | dot | (std::uint64_t{1} << n);
  if ((ends & (ends >> 1)) != 0) return false;
  const std::uint64_t part = ~ends & in & ~((at << 1) - 1);
  std::uint64_t run = part;
  for (std::size_t k = 1; k <= kRoutePartMax; ++k) run &= part >> k;
  return run == 0;
}
#else
// The bytes of a call or a route's part: all but those that end one
// ('@', '.'), those a rule below finds fault with (blanks, '<') and those
// the send line leaves out.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> t{};
  t.fill(true);
  for (unsigned char c : {' ', '\t', '<', '@', '.', '\0', '\r', '\x1a'}) {
    t[c] = false;
  }
  return t;
}();

bool PlainAddressee(std::string_view to) {
  if (to.size() > kCallMax + 1 + kRouteMax) return false;
  const char* p = to.data();
  const char* const end = p + to.size();
  // Behind the word that begins at p.
  auto word_end = [end](const char* at) {
    while (at != end && kWordBytes[static_cast<unsigned char>(*at)]) ++at;
    return at;
  };
  const char* stop = word_end(p);
  if (stop == p || static_cast<std::size_t>(stop - p) > kCallMax) return false;
  if (stop == end) return true;
  if (*stop != '@') return false;
  const char* const route = stop + 1;
  for (p = route;; p = stop + 1) {
    stop = word_end(p);
    if (stop == p || static_cast<std::size_t>(stop - p) > kRoutePartMax) {
      return false;
    }
    if (stop == end) return static_cast<std::size_t>(end - route) <= kRouteMax;
    if (*stop != '.') return false;
  }
}
#endif

// The common sender: 1 to 6 characters, none of them a blank or a byte
// the send line leaves out.
bool PlainSender(std::string_view from) {
  if (from.empty() || from.size() > kCallMax) return false;
  for (char c : from) {
    if (kBlankOrLeftOut[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// AddresseeFault by its rules alone, for a value that is not the common
// one: for that, they find no fault either.
std::string_view AddresseeRulesFault(std::string_view to) {
  if (!OneWord(to)) return "more than one word";
  std::size_t at = Find(to, '@');
  std::string_view call = to.substr(0, at);  // of one word, as to is
  if (std::string_view why = CallLengthFault(call); !why.empty()) return why;
  if (Find(call, '.') != std::string_view::npos) return "a '.' in the call";
  // The BBS reads the sender from the first '<' on.
  if (Find(to, '<') != std::string_view::npos) return "a '<'";
  return at == std::string_view::npos ? std::string_view()
                                      : RouteFault(to.substr(at + 1));
}

}  // namespace

std::string_view AddresseeFault(std::string_view to) {
  return PlainAddressee(to) ? std::string_view() : AddresseeRulesFault(to);
}

std::string_view SenderFault(std::string_view from) { return CallFault(from); }

SendLineField SendLineAddressee(std::string_view value, std::string& room) {
  if (PlainAddressee(value)) return {value, {}};
  room.clear();
  AddSendLineCall(room, value);
  return {room, AddresseeRulesFault(room)};
}

SendLineField SendLineSender(std::string_view value, std::string& room) {
  if (PlainSender(value)) return {value, {}};
  room.clear();
  AddSendLineCall(room, value);
  return {room, SenderFault(room)};
}

std::string_view StationCallFault(std::string_view call) {
  for (char c : call) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "a control character";
  }
  return SenderFault(call);
}

std::size_t TitleCut(std::string_view title) {
  if (title.size() <= kTitleMax) return title.size();
  // Most titles are ASCII: every byte a character, cut as bytes.
  unsigned char high = 0;
  for (char c : title) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return kTitleMax;
  std::size_t boundary = 0;
  for (std::size_t at = 0; at < title.size();) {
    std::size_t n = Utf8Length(title, at);
    if (n == 0) return kTitleMax;  // not UTF-8: bytes are cut as bytes
    if (at <= kTitleMax) boundary = at;
    at += n;
  }
  return boundary == 0 ? kTitleMax : boundary;
}

}  // namespace mailfile
