#include "send_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mailfile {
namespace {

// A pair with nothing in it still counts as a pair: "<>" gives an empty address, not the value
// itself. A lone '<' or '>' does not, so "a> b" comes back whole.
TEST(SendLineTest, AngleAddress) {
  const struct {
    std::string value, address;
  } cases[] = {
      {"Hans Muster <dl9zz@mail.example.net>", "dl9zz@mail.example.net"},
      {"\"Last, First\" <dl9zz@x>", "dl9zz@x"},
      {"Klaus <dk5xy@db0xyz>", "dk5xy@db0xyz"},
      {"<dk5xy>", "dk5xy"},
      {"\"a <b>\" <c@d>", "c@d"},  // the last pair
      {"dl9zz@x (Hans Muster)", "dl9zz@x (Hans Muster)"},
      {"dk5xy", "dk5xy"},
      {"Name <unclosed", "Name <unclosed"},
      {"a> b", "a> b"},
      {"<>", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AngleAddress(c.value), c.address) << c.value;
  }
}

// Where a call breaks several rules, the table also fixes which one is told: "dk5xy db0xyz" has 12
// characters, yet its fault is the second word. The longest route that passes is four parts of 6,
// four dots and "eee", 24 + 4 + 3 = 31; with "eeee" it is 32, though no single part is too long.
TEST(SendLineTest, Addressee) {
  const struct {
    std::string to, fault;
  } cases[] = {
      {"dk5xy", ""},
      {"DK5XY", ""},
      {"a", ""},
      {"abcdef@a", ""},
      {"dk5x-1", ""},  // the SSID counts within the 6
      {"(null)", ""},
      {"dk5xy@db0xyz", ""},
      {"dk5xy@db0xyz.ampr.org", ""},
      {"dk5xy@DB0XYZ.#BAY.DEU.EU", ""},
      {"dk5xy@" + std::string(6, 'a') + "." + std::string(6, 'b') + "." +
           std::string(6, 'c') + "." + std::string(6, 'd') + ".eee",
       ""},  // 31 characters
      {"", "empty"},
      {"@db0xyz", "empty"},
      {"postmaster", "more than 6 characters"},
      {"oe3abc-5", "more than 6 characters"},
      {"abcdefg@a", "more than 6 characters"},
      {"a.b", "a '.' in the call"},
      {"dk5xy db0xyz", "more than one word"},
      {"Klaus\tdk5xy", "more than one word"},
      {"dk5xy@mail.example.net",
       "a part of the route of more than 6 characters"},
      {"dk5xy@db0xyz.abcdefg", "a part of the route of more than 6 characters"},
      {"dk5xy@db0xyz.", "an empty part of the route"},
      {"dk5xy@.db0xyz", "an empty part of the route"},
      {"dk5xy@a..b", "an empty part of the route"},
      {"dk5xy@", "an empty part of the route"},
      {"dk5xy@a@b", "a second '@'"},
      {"a<b", "a '<'"},  // the BBS would read the sender from there
      {"dk5xy@a<b", "a '<'"},
      {"dk5xy@" + std::string(6, 'a') + "." + std::string(6, 'b') + "." +
           std::string(6, 'c') + "." + std::string(6, 'd') + ".eeee",
       "a route of more than 31 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddresseeFault(c.to), c.fault) << c.to;
  }
}

// What the send line carries: the bytes its text rules leave out go, and
// so do the blanks the BBS skips; the rules then judge what is left.
TEST(SendLineTest, CallAsWritten) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind a NUL, which a plain literal would lose on its way into a
  // string. "dk\0" and "5xy" are separate pieces because "\05" would be read as one octal escape.
  const struct {
    std::string value, call;
  } cases[] = {
      {"dk5xy", "dk5xy"},
      {" dk5xy", "dk5xy"},
      {"dk5xy \t ", "dk5xy"},
      {"DK5XY @ DB0XYZ", "DK5XY@DB0XYZ"},
      {"OE3ABC @ OE3XSR.#OE3.AUT.EU", "OE3ABC@OE3XSR.#OE3.AUT.EU"},
      {"dk5xy@ db0xyz", "dk5xy@db0xyz"},
      {"dk5xy (Klaus)", "dk5xy (Klaus)"},
      {"Klaus \t dk5xy", "Klaus \t dk5xy"},
      {"\0"s, ""},
      {"\r", ""},
      {" \r \x1a ", ""},
      {"abcdef\r", "abcdef"},
      {"dk\0"
       "5xy"s,
       "dk5xy"},
      {"dk5xy \0 @ db0xyz"s, "dk5xy@db0xyz"},
      {"a \r b", "a  b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Printed with escapes, so that a control byte shows in a failure.
    EXPECT_EQ(SendLineCall(c.value), c.call) << testing::PrintToString(c.value);
  }
}

// A header value judged in one pass gives what the call as the send line
// carries it and the rules give, also where the value is no common one.
TEST(SendLineTest, FieldsAsTheRulesJudgeThem) {
  using namespace std::string_literals;
  const std::string values[] = {"dk5xy",
                                "DK5XY",
                                "a",
                                "abcdef",
                                "abcdefg",
                                "dk5x-1",
                                "(null)",
                                "dk5xy@db0xyz",
                                "dk5xy@db0xyz.ampr.org",
                                "dk5xy@DB0XYZ.#BAY.DEU.EU",
                                "dk5xy@aaaaaa.bbbbbb.cccccc.dddddd.eee",
                                "dk5xy@aaaaaa.bbbbbb.cccccc.dddddd.eeee",
                                "",
                                "@db0xyz",
                                "postmaster",
                                "a.b",
                                "dk5xy db0xyz",
                                "Klaus\tdk5xy",
                                "dk5xy@mail.example.net",
                                "dk5xy@db0xyz.",
                                "dk5xy@.db0xyz",
                                "dk5xy@a..b",
                                "dk5xy@",
                                "dk5xy@a@b",
                                "a<b",
                                "dk5xy@a<b",
                                " dk5xy",
                                "dk5xy \t ",
                                "DK5XY @ DB0XYZ",
                                "dk5xy@ db0xyz",
                                "\0"s,
                                "\r",
                                " \r \x1a ",
                                "abcdef\r",
                                "dk\0"
                                "5xy"s,
                                "dk5xy \0 @ db0xyz"s,
                                "a \r b",
                                "dk5xy\x1a@db0xyz",
                                "abcdef\x1a",
                                "dk5xy@db0\rxyz",
                                "ab\rcdefg",
                                "\x1a\x1a",
                                "dk5xy@db0xyz.ampr.org\0"s,
                                "@",
                                ".",
                                "a.",
                                "a@b.",
                                "a@b.c"};
  for (const std::string& value : values) {
    const std::string call = SendLineCall(value);
    std::string room;
    SendLineField to = SendLineAddressee(value, room);
    EXPECT_EQ(to.call, call) << testing::PrintToString(value);
    EXPECT_EQ(to.fault, AddresseeFault(call)) << testing::PrintToString(value);
    SendLineField from = SendLineSender(value, room);
    EXPECT_EQ(from.call, call) << testing::PrintToString(value);
    EXPECT_EQ(from.fault, SenderFault(call)) << testing::PrintToString(value);
  }
}

// Whether the BBS takes an addressee, by the rules as they read: a call
// of 1 to 6 characters in one word without '.' or '<', then perhaps '@'
// and a route of at most 31 in parts of 1 to 6 separated by '.'.
bool TakenByTheRules(std::string_view to) {
  auto word = [](std::string_view w, std::size_t most) {
    return !w.empty() && w.size() <= most &&
           w.find_first_of(" \t<@.") == std::string_view::npos;
  };
  std::size_t at = to.find('@');
  if (!word(to.substr(0, at), 6)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view route = to.substr(at + 1);
  if (route.size() > 31) return false;
  for (std::size_t begin = 0;;) {
    std::size_t dot = route.find('.', begin);
    if (!word(route.substr(begin, dot - begin), 6)) return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

// Addressees of every shape, from bytes that make or break one, judged
// as the rules read.
TEST(SendLineTest, AddresseesOfEveryShape) {
  const std::string_view alphabet = "ab@. <";
  std::vector<std::string> values = {""};
  for (std::size_t length = 1; length <= 6; ++length) {
    for (std::size_t i = values.size(); i-- > 0;) {
      if (values[i].size() != length - 1) continue;
      for (char c : alphabet) values.push_back(values[i] + c);
    }
  }
  // Longer ones: parts and routes at and around their limits.
  std::mt19937 random(35);
  for (int i = 0; i < 20000; ++i) {
    std::string v;
    for (std::size_t n = random() % 46; n > 0; --n) {
      v.push_back(random() % 4 == 0 ? "@.. <\t\x01"[random() % 7] : 'x');
    }
    values.push_back(v);
  }
  for (const std::string& value : values) {
    EXPECT_EQ(AddresseeFault(value).empty(), TakenByTheRules(value))
        << testing::PrintToString(value);
  }
}

TEST(SendLineTest, StationCall) {
  EXPECT_EQ(StationCallFault("DB0XYZ"), "");
  // Also too long and of several words, but the control character is what is told.
  EXPECT_EQ(StationCallFault("DB0XYZ\r\n/EX\r\nTo: victim"),
            "a control character");
  EXPECT_EQ(StationCallFault("A\n/EX"), "a control character");
  // A tab is a control character here, while in an addressee it parts two words.
  EXPECT_EQ(StationCallFault("DB0\tXY"), "a control character");
  EXPECT_EQ(StationCallFault("DB0 XY"), "more than one word");
  EXPECT_EQ(StationCallFault(std::string(100000, 'D')),
            "more than 6 characters");
  EXPECT_EQ(StationCallFault(""), "empty");
}

// At 60 bytes, and never inside a UTF-8 character when the title is UTF-8.
TEST(SendLineTest, TitleCut) {
  // The lengths place the character that follows: behind 59 bytes, a two-byte one takes bytes 59
  // and 60 and would be split at 60, so the cut is 59; behind 58 it ends just at 60 and stays. One
  // bad byte anywhere, as the "\xff" at the end, makes the cut 60 again.
  const std::string x58(58, 'x'), x59(59, 'x'), x60(60, 'x');
  const struct {
    std::string title;
    std::size_t cut;
  } cases[] = {
      {"short", 5},
      {x60, 60},
      {x60 + "y", 60},
      {x59 + "\xc3\xa4", 59},        // a two-byte character at 59
      {x58 + "\xc3\xa4" + "y", 60},  // ends right at 60
      {x58 + "\xe2\x82\xac", 58},    // three bytes from 58
      {x59 + "\xf0\x9f\x93\xa1" + "y", 59},
      {x59 + "\xc3\xa4\xff", 60},  // no UTF-8: bytes are bytes
      {x59 + "\xc3", 60},          // a character cut short
      {x59 + "\xed\xa0\x80", 60},  // a surrogate
      {x59 + "\xc0\xa4", 60},      // an overlong form
      {x58 + "\xc3\xa4", 60},      // 60 bytes: nothing to cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleCut(c.title), c.cut) << testing::PrintToString(c.title);
  }
}

// "Hans Muster <dl9zz" is what may be left of a header value without its '>'; its fault is the
// words, not the length.
TEST(SendLineTest, Sender) {
  const struct {
    std::string from, fault;
  } cases[] = {
      {"dl9zz", ""},
      {"MYSTN", ""},
      {"db0xyz", ""},
      {"(null)", ""},
      {"", "empty"},
      {"oe3abc-5", "more than 6 characters"},
      {"abcdefg@a", "more than 6 characters"},
      {"newsletter", "more than 6 characters"},
      {"Hans Muster <dl9zz", "more than one word"},
      {"a b", "more than one word"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SenderFault(c.from), c.fault) << c.from;
  }
}

}  // namespace
}  // namespace mailfile
