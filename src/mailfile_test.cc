/*
 * Checks the line tests on literal lines: what ends a message, what names a header and where its
 * value begins.
 */
#include "mailfile.h"

#include <gtest/gtest.h>

#include <string>

namespace mailfile {
namespace {

using namespace std::string_literals;

TEST(MailfileTest, EndLine) {
  // The s suffix keeps the NUL; without it that case would shrink to "/EX" and match. "\xAF"
  // stands apart because the escape would take the E as a hex digit.
  const struct {
    std::string line;
    bool end;
  } cases[] = {
      {"/EX", true},
      {"/ex", true},
      {"/Ex", true},
      {"/EX ", false},
      {" /EX", false},
      {"/E", false},
      {"/EXX", false},
      {"", false},
      {"/EX\r", false},
      {"/EX\0"s, false},
      {"\xAF"
       "EX",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEndLine(c.line), c.end) << c.line;
  }
}

TEST(MailfileTest, HeaderMatchesNameInAnyCase) {
  EXPECT_TRUE(IsHeader("SUBJECT: x", kSubject));
  EXPECT_TRUE(IsHeader("to:x", kTo));
  EXPECT_TRUE(IsHeader("message-id: <1@a>", kMessageId));
  EXPECT_TRUE(IsHeader("CC:", kCc));
  EXPECT_FALSE(IsHeader("Subject x", kSubject));
  EXPECT_FALSE(IsHeader("Toby: x", kTo));
  // Shorter than "To:", so the length test answers before any bytes are compared.
  EXPECT_FALSE(IsHeader("To", kTo));
  EXPECT_FALSE(IsHeader(" To: x", kTo));
}

TEST(MailfileTest, HeaderCaseFoldIsAsciiOnly) {
  // 0xD4 is no capital 't' in any 8-bit sense the system knows.
  EXPECT_FALSE(IsHeader("\xD4o: x", kTo));
}

TEST(MailfileTest, ValueStartSkipsColonAndOneBlank) {
  // Only one blank goes: of two, the second stays in the value.
  const struct {
    std::string line, value;
  } cases[] = {
      {"To: CALL1", "CALL1"},    {"To:CALL1", "CALL1"}, {"To:\tCALL1", "CALL1"},
      {"To:  CALL1", " CALL1"},  {"Subject:", ""},      {"Subject: ", ""},
      {"Subject: a: b", "a: b"}, {"no colon", ""},      {"To: a\0b"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueStart(c.line), c.value) << c.line;
  }
}

}  // namespace
}  // namespace mailfile
