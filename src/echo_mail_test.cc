/*
 * Checks the settings' validators, the Message-ID, the mail head and the line conversion by
 * calling each directly with fixed values and comparing the text that comes back. No sendmail is
 * run.
 */
#include "echo_mail.h"

#include <gtest/gtest.h>

#include <string>

namespace mailside {
namespace {

TEST(Settings, DomainsAndAddresses) {
  EXPECT_EQ(DomainFault("station.example"), "");
  EXPECT_EQ(DomainFault("a..b"), "an empty label");
  // The last label is still at length 0 when the loop ends, so the check behind the loop catches
  // this one.
  EXPECT_EQ(DomainFault("a.b."), "an empty label");
  EXPECT_NE(DomainFault("a b"), "");
  EXPECT_EQ(AddressFault("echo@station.example"), "");
  EXPECT_EQ(AddressFault("station.example"), "no '@'");
  EXPECT_NE(AddressFault("e<cho@station.example"), "");
  EXPECT_NE(AddressFault("echo@sta tion"), "");
  EXPECT_TRUE(CharsetKnown("UTF-8"));
  EXPECT_TRUE(CharsetKnown("ISO-8859-1"));
  // Refused for its '/' before iconv is asked; the next name has only legal characters and fails
  // in iconv_open.
  EXPECT_FALSE(CharsetKnown("UTF-8//TRANSLIT"));
  EXPECT_FALSE(CharsetKnown("no-such-charset"));
}

TEST(EchoMessageId, SameForTheSameReplyAndPlace) {
  dos::FileId f{1, 2, 3, 4};
  std::string id = EchoMessageId(42, f, 100, "station.example");
  EXPECT_EQ(id, EchoMessageId(42, f, 100, "station.example"));
  EXPECT_NE(id, EchoMessageId(43, f, 100, "station.example"));
  EXPECT_NE(id, EchoMessageId(42, f, 101, "station.example"));
  EXPECT_NE(id,
            EchoMessageId(42, dos::FileId{1, 5, 3, 4}, 100, "station.example"));
  EXPECT_EQ(id.front(), '<');
  EXPECT_TRUE(id.ends_with("@station.example>"));
}

TEST(EchoMailHead, HoldsWhatAnAutomaticReplyNeeds) {
  EchoHead h;
  h.to = "dk5xy@station.example";
  h.from = "echo@station.example";
  h.subject = "Gateway test";
  h.charset = "UTF-8";
  // 38400 seconds past midnight UTC on 1 January 2027, hence 10:40:00 below.
  h.date_ns = std::int64_t{1798800000} * 1000000000;
  h.message_id = "<echo.1.2@station.example>";
  EXPECT_EQ(EchoMailHead(h),
            "To: dk5xy@station.example\n"
            "From: echo@station.example\n"
            "Subject: Gateway test\n"
            "Date: Fri, 01 Jan 2027 10:40:00 +0000\n"
            "Message-ID: <echo.1.2@station.example>\n"
            "Auto-Submitted: auto-replied\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=UTF-8\n"
            "Content-Transfer-Encoding: 8bit\n\n");
}

TEST(EchoMailHead, EncodesAndFoldsTheSubject) {
  EchoHead h;
  h.charset = "ISO-8859-1";
  // Split in two because 'e' is a hex digit and would be read as part of the \xdf escape.
  std::string subject =
      "Gr\xfc\xdf"
      "e aus Wien";
  // EchoHead holds only a view, so the string must outlive the EchoMailHead call.
  h.subject = subject;
  std::string head = EchoMailHead(h);
  EXPECT_NE(head.find("Subject: =?iso-8859-1?"), std::string::npos) << head;
  // No control byte and no line of more than 998 bytes, however long.
  std::string long_subject(5000, 'x');
  // Both bytes lie within the 900 that CleanSubject keeps, so they reach its blanking loop instead
  // of being cut off.
  long_subject[10] = '\0';
  long_subject[20] = '\n';
  h.subject = long_subject;
  h.charset = "UTF-8";
  head = EchoMailHead(h);
  std::size_t begin = 0;
  for (std::size_t at; (at = head.find('\n', begin)) != head.npos;
       begin = at + 1) {
    // The difference leaves out the LF itself.
    EXPECT_LE(at - begin, 998u);
  }
  EXPECT_EQ(head.find('\0'), std::string::npos);
}

TEST(AddMailLine, LeavesOutNulAndBreaksAtALoneCr) {
  struct Case {
    std::string piece;
    bool last;
    std::string out;
  };
  // The same "ab\r" gives two results: with last set the CR belongs to the line end and goes,
  // otherwise more text follows and it becomes a break.
  for (const Case& c : std::vector<Case>{
           {"plain text", true, "plain text"},
           {std::string("a\0b", 3), true, "ab"},
           {"a\rb", true, "a\nb"},
           {"ab\r", true, "ab"},
           {"ab\r", false, "ab\n"},
           {"\xe4\xf6\xfc", true, "\xe4\xf6\xfc"},
       }) {
    std::string out;
    AddMailLine(out, c.piece, c.last);
    EXPECT_EQ(out, c.out) << c.piece;
  }
}

}  // namespace
}  // namespace mailside
