#include "mail_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exchange_check.h"

namespace mailside {
namespace {

// Messages are written with LF line ends here, as Postfix hands them over.
MailText Read(std::string_view message, TextOptions options = {}) {
  return ReadMailBytes(message, options);
}

std::string Exchange(std::string_view message, TextOptions options = {}) {
  return ExchangeMessage("DK5XY", "dl9zz", "", Read(message, options));
}

std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

TEST(MailText, PlainMessageBecomesItsExchangeMessage) {
  std::string message =
      "Received: from x by y\n"
      "From: Hans Muster <dl9zz@mail.example.net>\n"
      "To: someone@else.example\n"
      "Subject: Sked on Thursday, 80 m\n"
      "Message-ID: <20261214170211.4411@mail.example.net>\n"
      "Date: Mon, 14 Dec 2026 18:02:11 +0100\n"
      "X-Mailer: something\n"
      "\n"
      "Hi Peter, can we move our sked to 3.650 MHz?\n";
  MailText text = Read(message);
  EXPECT_EQ(text.from, "dl9zz@mail.example.net");
  EXPECT_EQ(text.subject, "Sked on Thursday, 80 m");
  EXPECT_EQ(text.date, "Mon, 14 Dec 2026 18:02:11 +0100");
  EXPECT_EQ(text.message_id, "<20261214170211.4411@mail.example.net>");
  EXPECT_EQ(ExchangeMessage("DL1ABC", "dl9zz", "", text),
            Crlf("To: DL1ABC\n"
                 "From: dl9zz\n"
                 "Date: Mon, 14 Dec 2026 18:02:11 +0100\n"
                 "Message-ID: <20261214170211.4411@mail.example.net>\n"
                 "Subject: Sked on Thursday, 80 m\n"
                 "\n"
                 "Hi Peter, can we move our sked to 3.650 MHz?\n"
                 "/EX\n"));
  EXPECT_EQ(text.text_size, text.text.size());
  EXPECT_FALSE(text.TooLarge());
}

TEST(MailText, NoteStandsAtTheHeadOfTheText) {
  std::string out = ExchangeMessage(
      "DK5XY", "GATE", "From: peter.weber@example.org",
      Read("From: peter.weber@example.org\nSubject: x\n\nHello\n"));
  EXPECT_NE(out.find("\r\n\r\nFrom: peter.weber@example.org\r\n\r\nHello\r\n"
                     "/EX\r\n"),
            std::string::npos)
      << out;
}

struct BodyCase {
  const char* name;
  std::string message;
  std::string subject;  // expected, in UTF-8
  std::string text;     // expected text, LF line ends
};

std::string Mime(std::string_view headers, std::string_view body) {
  return "From: a@example.org\nMIME-Version: 1.0\n" + std::string(headers) +
         "\n" + std::string(body);
}

const BodyCase kBodies[] = {
    {"QuotedPrintableUtf8",
     Mime("Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\n"
          "Content-Type: text/plain; charset=utf-8\n"
          "Content-Transfer-Encoding: quoted-printable\n",
          "Gr=C3=BC=C3=9Fe aus Wien, ein langer Satz der umbrochen wi=\nrd.\n"),
     "Grüße", "Grüße aus Wien, ein langer Satz der umbrochen wird.\n"},
    {"Latin1Subject",
     Mime("Subject: =?iso-8859-1?q?Gr=FC=DFe_aus_Wien?=\n"
          "Content-Type: text/plain; charset=iso-8859-1\n"
          "Content-Transfer-Encoding: 8bit\n",
          "Sch\xf6ne Gr\xfc\xdf" "e\n"),
     "Grüße aus Wien", "Schöne Grüße\n"},
    {"Base64Text",
     Mime("Subject: b\nContent-Type: text/plain; charset=utf-8\n"
          "Content-Transfer-Encoding: base64\n",
          "SGVsbG8gd29ybGQKc2Vjb25kIGxpbmUK\n"),
     "b", "Hello world\nsecond line\n"},
};

class Bodies : public testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, GiveTheirText) {
  const BodyCase& c = GetParam();
  MailText text = Read(c.message);
  EXPECT_EQ(text.subject, c.subject);
  EXPECT_EQ(text.text, Crlf(c.text));
  std::string out = ExchangeMessage("DK5XY", "a", "", text);
  EXPECT_EQ(ExchangeFault(out), "") << out;
}

INSTANTIATE_TEST_SUITE_P(MailText, Bodies, testing::ValuesIn(kBodies),
                         [](const auto& info) { return info.param.name; });

// Every message of the corpus gives a sound exchange message.
TEST(MailText, CorpusGivesSoundMessages) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MAIL_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string out = Exchange(bytes.str());
    EXPECT_EQ(ExchangeFault(out), "") << entry.path() << "\n" << out;
    ++seen;
  }
  EXPECT_GT(seen, 40);
}

TEST(MailText, ReadsASeekableFile) {
  std::string path = testing::TempDir() + "mail_text_test.eml";
  {
    std::ofstream f(path, std::ios::binary);
    f << "From: a@b.example\nSubject: file\n\nline one\n";
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  MailText text;
  std::string error;
  ASSERT_TRUE(ReadMail(fileno(f), {}, &text, &error)) << error;
  std::fclose(f);
  std::remove(path.c_str());
  EXPECT_EQ(text.subject, "file");
  EXPECT_EQ(text.text, "line one\r\n");
}

TEST(MailText, UnreadableFdIsAnError) {
  MailText text;
  std::string error;
  EXPECT_FALSE(ReadMail(-1, {}, &text, &error));
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace mailside
