/*
 * Feeds whole messages through ReadMailBytes and ReadMail and checks both the fields and the
 * exchange message built from them. Two tables drive parameterised tests: kBodies compares subject
 * and text exactly, while kHostile asks ExchangeFault whether the message is sound and then looks
 * for pieces of it. The other tests cover the sender's address, the note, a corpus directory, a
 * real file, a bad descriptor and the moment libxml2 is loaded, the last in a process of its own.
 */
#include "mail_text.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "exchange_check.h"

namespace mailside {
namespace {

// Messages are written with LF line ends here, as Postfix hands them over.
MailText Read(std::string_view message, TextOptions options = {}) {
  // With the default options the station's charset is UTF-8 and the limit 16 * 1024 = 16384 bytes,
  // so expected strings can be written in UTF-8 and a longer body may be held only in part.
  return ReadMailBytes(message, options);
}

// The "To:" and "From:" lines come from the fixed arguments here, whatever the message says, and
// there is no note. The hostile table counts on it: one case looks for "To: DK5XY" behind a huge
// subject.
std::string Exchange(std::string_view message, TextOptions options = {}) {
  return ExchangeMessage("DK5XY", "dl9zz", "", Read(message, options));
}

// Puts a CR in front of each LF, so that expected texts can be written with LF alone. It does not
// look at what stands before the LF: text that has CR LF already would come out as CR CR LF.
std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// "Received:", "To:" and "X-Mailer:" of the input are there to be dropped: the full comparison
// below would show any of them in the result.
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
  // The first two lines are the arguments: the message's own "To:" does not count, and text.from,
  // which has the full address, is not used by ExchangeMessage.
  EXPECT_EQ(ExchangeMessage("DL1ABC", "dl9zz", "", text),
            Crlf("To: DL1ABC\n"
                 "From: dl9zz\n"
                 "Date: Mon, 14 Dec 2026 18:02:11 +0100\n"
                 "Message-ID: <20261214170211.4411@mail.example.net>\n"
                 "Subject: Sked on Thursday, 80 m\n"
                 "\n"
                 "Hi Peter, can we move our sked to 3.650 MHz?\n"
                 "/EX\n"));
  // The two sizes agree only because the body is far below the limit; past it text_size goes on
  // counting while text stops growing.
  EXPECT_EQ(text.text_size, text.text.size());
  EXPECT_FALSE(text.TooLarge());
}

TEST(MailText, FromIsTheFirstMailboxsAddress) {
  const struct {
    const char* from;
    const char* address;
  } cases[] = {
      {"dk5xy", "dk5xy"},
      {"Hans <dk5xy>", "dk5xy"},
      {"\"Last, First\" <dl9zz@mail.example.net>", "dl9zz@mail.example.net"},
      {"dl9zz@mail.example.net (Hans)", "dl9zz@mail.example.net"},
      {"=?utf-8?q?J=C3=BCrgen?= <j@x.example>", "j@x.example"},
      {"grp: a@b.example, c@d.example;", "a@b.example"},
      {"a@b.example, c@d.example", "a@b.example"},
      {"DK5XY@DB0XYZ.#BAY.DEU.EU", "DK5XY@DB0XYZ.#BAY.DEU.EU"},
      // None: the agent takes the envelope sender.
      {"undisclosed-recipients:;", ""},
      {"<>", ""},
  };
  for (const auto& c : cases) {
    // All cases share one expectation line, so the trace is what names the failing one.
    SCOPED_TRACE(c.from);
    EXPECT_EQ(Read("From: " + std::string(c.from) + "\nSubject: x\n\nb\n").from,
              c.address);
  }
  // No "From:" header at all gives the same empty string as one without a mailbox.
  EXPECT_EQ(Read("Subject: x\n\nb\n").from, "");
}

// The note is written like a header line on purpose. The search begins with the empty line that
// ends the header, so it holds only if the note stands behind it, as text, with an empty line of
// its own before the body.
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
// GoogleTest finds this by the argument's namespace, so it has to stay beside BodyCase. Without it
// a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// headers must end with a line end: the "\n" added here then makes the empty line before the body.
// Nothing is added after body, so a case can end in the middle of a line.
std::string Mime(std::string_view headers, std::string_view body) {
  return "From: a@example.org\nMIME-Version: 1.0\n" + std::string(headers) +
         "\n" + std::string(body);
}

// Attachment sizes are those of the decoded content: the PDF's 64 base64 characters make 64 / 4 *
// 3 = 48 bytes, the image's 12 with one "=" make 8. The 9 bytes of notes.txt leave out the line
// end before the boundary, which belongs to the boundary. Plain text wins over HTML whether it
// comes first, as in WebmailTextAndHtml, or second, as in AlternativeInsideMixed. In Latin1Subject
// the literal is split after \xdf, since the hex escape would otherwise take the "e" behind it as
// a further digit.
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
          "Sch\xf6ne Gr\xfc\xdf"
          "e\n"),
     "Grüße aus Wien", "Schöne Grüße\n"},
    {"Base64Text",
     Mime("Subject: b\nContent-Type: text/plain; charset=utf-8\n"
          "Content-Transfer-Encoding: base64\n",
          "SGVsbG8gd29ybGQKc2Vjb25kIGxpbmUK\n"),
     "b", "Hello world\nsecond line\n"},
    {"WebmailTextAndHtml",
     Mime("Subject: Treffen\n"
          "Content-Type: multipart/alternative; boundary=\"b1\"\n",
          "--b1\n"
          "Content-Type: text/plain; charset=utf-8\n"
          "Content-Transfer-Encoding: quoted-printable\n\n"
          "Hallo Klaus,\n\nbis Donnerstag!\n"
          "--b1\n"
          "Content-Type: text/html; charset=utf-8\n\n"
          "<html><body><p>Hallo <b>Klaus</b>,</p><p>bis Donnerstag!</p>"
          "</body></html>\n"
          "--b1--\n"),
     "Treffen", "Hallo Klaus,\n\nbis Donnerstag!\n"},
    {"HtmlOnly",
     Mime("Subject: h\nContent-Type: text/html; charset=utf-8\n",
          "<html><head><title>T</title><style>p {color: red}</style>"
          "</head><body><p>Caf&eacute; &amp; Bar&nbsp;&#8364;</p>"
          "<script>alert(1)</script>"
          "<p>See <a href=\"https://example.org/x\">the page</a> or "
          "<a href=\"https://example.org/y\">https://example.org/y</a>"
          "<br>next line</p><ul><li>one</li><li>two</li></ul>"
          "<pre>  kept   as is\n  two</pre></body></html>\n"),
     "h",
     "Café & Bar\u00a0€\n\nSee the page <https://example.org/x> or "
     "https://example.org/y\nnext line\n\n* one\n* two\n\n  kept   as is\n"
     "  two\n"},
    {"Base64Pdf",
     Mime("Subject: pdf\nContent-Type: multipart/mixed; boundary=\"m\"\n",
          "--m\nContent-Type: text/plain\n\nSee the plan.\n"
          "--m\nContent-Type: Application/PDF; name=\"plan.pdf\"\n"
          "Content-Disposition: attachment; filename=\"plan.pdf\"\n"
          "Content-Transfer-Encoding: base64\n\n"
          "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK\n"
          "--m--\n"),
     "pdf",
     "See the plan.\n[Attachment \"plan.pdf\", application/pdf, 48 bytes, "
     "left out]\n"},
    {"Forwarded",
     Mime("Subject: Fwd: Sked\nContent-Type: multipart/mixed; boundary=\"f\"\n",
          "--f\nContent-Type: text/plain\n\nSee below.\n"
          "--f\nContent-Type: message/rfc822\n\n"
          "From: Hans <dl9zz@mail.example.net>\n"
          "Date: Mon, 14 Dec 2026 18:02:11 +0100\n"
          "Subject: =?utf-8?q?Sked_=C3=BCber_80_m?=\n"
          "To: x@y\nX-Other: not shown\n\nCan we move it?\n"
          "--f--\n"),
     "Fwd: Sked",
     "See below.\n---------- Forwarded message ----------\n"
     "From: Hans <dl9zz@mail.example.net>\n"
     "Date: Mon, 14 Dec 2026 18:02:11 +0100\nSubject: Sked über 80 m\n\n"
     "Can we move it?\n---------- End of forwarded message ----------\n"},
    {"EndAndAbortLinesInTheBody",
     Mime("Subject: e\n", "one\n/EX\n/ex\n/Ex \n/AB\ntwo\n"), "e",
     "one\n /EX\n /ex\n /Ex \n /AB\ntwo\n"},
    {"LongLineSurvivesWhole",
     Mime("Subject: l\n", std::string(2000, 'x') + "\n"), "l",
     std::string(2000, 'x') + "\n"},
    {"LongNonAsciiSubject",
     Mime("Subject: "
          "=?utf-8?b?w5xiZXIgZGllIEFudGVubmVuYW5sYWdlIGFtIEtpcmNodHVybSB1"
          "bmQg?=\n "
          "=?utf-8?b?ZGllIEdyw7zDn2UgYXVzIFfDpGxzY2hlbmhlaW0gdW5kIE3DvG5j"
          "aGVu?=\n",
          "x\n"),
     "Über die Antennenanlage am Kirchturm und die Grüße aus Wälschenheim "
     "und München",
     "x\n"},
    {"Flowed",
     Mime("Subject: f\n"
          "Content-Type: text/plain; charset=utf-8; format=flowed\n",
          "This is a long \nparagraph that \nflows.\n\n"
          "> quoted \n> text\n>> deeper\n -- \nsig\n"),
     "f",
     "This is a long paragraph that flows.\n\n> quoted text\n>> deeper\n"
     "-- \nsig\n"},
    {"FlowedDelsp",
     Mime("Subject: f\n"
          "Content-Type: text/plain; format=flowed; delsp=yes\n",
          "ab \ncd\n"),
     "f", "abcd\n"},
    {"RelatedHtmlWithImage",
     Mime("Subject: r\nContent-Type: multipart/related; boundary=\"r\"\n",
          "--r\nContent-Type: text/html\n\n<p>Look: <img src=\"cid:1\" "
          "alt=\"antenna\"></p>\n"
          "--r\nContent-Type: image/png\nContent-ID: <1>\n"
          "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--r--\n"),
     "r", "Look: [antenna]\n[Attachment, image/png, 8 bytes, left out]\n"},
    {"Signed",
     Mime("Subject: s\nContent-Type: multipart/signed; "
          "protocol=\"application/pgp-signature\"; boundary=\"s\"\n",
          "--s\nContent-Type: text/plain\n\nSigned words.\n"
          "--s\nContent-Type: application/pgp-signature\n\n"
          "-----BEGIN PGP SIGNATURE-----\nxx\n-----END PGP SIGNATURE-----\n"
          "--s--\n"),
     "s", "Signed words.\n"},
    {"AlternativeInsideMixed",
     Mime("Subject: am\nContent-Type: multipart/mixed; boundary=\"o\"\n",
          "--o\nContent-Type: multipart/alternative; boundary=\"i\"\n\n"
          "--i\nContent-Type: text/html\n\n<p>html</p>\n"
          "--i\nContent-Type: text/plain\n\nplain\n--i--\n"
          "--o\nContent-Type: text/plain; name=\"notes.txt\"\n"
          "Content-Disposition: attachment; filename=\"notes.txt\"\n\n"
          "file text\n--o--\n"),
     "am",
     "plain\n[Attachment \"notes.txt\", text/plain, 9 bytes, left out]\n"},
};

class Bodies : public testing::TestWithParam<BodyCase> {};

// Subject and text are compared whole, so a lost or added blank fails too. The exchange message is
// then built from the same MailText, which checks that the expected text is also sound inside its
// frame.
TEST_P(Bodies, GiveTheirText) {
  const BodyCase& c = GetParam();
  MailText text = Read(c.message);
  EXPECT_EQ(text.subject, c.subject);
  EXPECT_EQ(text.text, Crlf(c.text));
  std::string out = ExchangeMessage("DK5XY", "a", "", text);
  EXPECT_EQ(ExchangeFault(out), "") << out;
}

// The case's name becomes the end of the test's name, as in
// MailText/Bodies.GiveTheirText/HtmlOnly. GoogleTest wants these names unique and without blanks
// or punctuation, so new entries need names of that kind.
INSTANTIATE_TEST_SUITE_P(MailText, Bodies, testing::ValuesIn(kBodies),
                         [](const auto& info) { return info.param.name; });

// Hostile mail: whatever a decoder brings, the exchange message is sound
// (no end or abort line but its own, no NUL, Ctrl-Z or lone CR, no header
// line broken); what the text must and must not hold.
struct HostileCase {
  const char* name;
  std::string message;
  std::vector<std::string> holds;  // in the exchange message, CR LF lines
};
// Also keeps messages of many megabytes out of the test listing and the failure output.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Builds count sibling parts and a proper closing boundary. The lines "text 0" to "text 999" take
// 10 * 8 + 90 * 9 + 900 * 10 = 9890 bytes with CR LF, which is below the default limit of 16384,
// so the size cap alone does not keep "text 999" out.
std::string Parts(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body += "--B\nContent-Type: text/plain\n\ntext " + std::to_string(i) + "\n";
  }
  return Mime("Subject: many\nContent-Type: multipart/mixed; boundary=\"B\"\n",
              body + "--B--\n");
}

// Each level announces the boundary that the next one uses. Nested(3) has B0 in the message's
// header, then "--B0" with B1, "--B1" with B2 and "--B2" with the text. Nested(1) skips the loop
// and puts the text directly under B0. depth must be at least 1, because depth - 1 is unsigned. No
// level is closed, so the parser meets the end of the input with all of them open.
std::string Nested(std::size_t depth) {
  std::string body;
  for (std::size_t i = 1; i < depth; ++i) {
    body += "--B" + std::to_string(i - 1) +
            "\nContent-Type: multipart/mixed; boundary=\"B" +
            std::to_string(i) + "\"\n\n";
  }
  body += "--B" + std::to_string(depth - 1) +
          "\nContent-Type: text/plain\n\ndeep text\n";
  return Mime("Subject: deep\nContent-Type: multipart/mixed; boundary=\"B0\"\n",
              body);
}

// In header values a decoded line break becomes one blank: "a", CR LF, "/EX" reads "a /EX". In
// bodies a lone CR or LF ends a line as CR LF does, and a line that would read as an end gets a
// blank in front. Ctrl-Z and NUL have to be gone before that is judged: in Base64Structure they
// hide the "/ab" behind them. EndLineInADecodedPiece shows the guard's blank inside a line, after
// 79 characters and a soft break. Where a case lists two pieces of one line, what stands between
// them is left open.
const HostileCase kHostile[] = {
    {"EncodedWordLineBreakInSubject",
     Mime("Subject: =?utf-8?q?a=0D=0A/EX=0D=0ATo:_victim?=\n", "x\n"),
     {"\r\nSubject: a /EX To: victim\r\n"}},
    {"EncodedWordNulCtrlZInSubject",
     Mime("Subject: =?utf-8?q?a=00b=1Ac?=\n", "x\n"),
     {"\r\nSubject: a", "bc\r\n"}},
    {"EncodedEndLineAsSubject",
     Mime("Subject: =?utf-8?q?/EX?=\n", "x\n"),
     {"\r\nSubject:  /EX\r\n"}},
    {"QuotedPrintableLineBreaks",
     Mime("Subject: q\nContent-Transfer-Encoding: quoted-printable\n",
          "a=0D=0A/EX=0D=0Ab=0D/ab=0Ac\n"),
     {"\r\n\r\na\r\n /EX\r\nb\r\n /ab\r\nc\r\n/EX\r\n"}},
    {"QuotedPrintableCtrlZAndNul",
     Mime("Subject: q\nContent-Transfer-Encoding: quoted-printable\n",
          "/=1AEX\nx=00y\n=1A\n"),
     {"\r\n\r\n /EX\r\nxy\r\n\r\n/EX\r\n"}},
    {"Base64Structure",
     // "one\r\n/EX\r\n\x1a\0/ab\rtwo\n"
     Mime("Subject: b\nContent-Transfer-Encoding: base64\n",
          "b25lDQovRVgNChoAL2FiDXR3bwo=\n"),
     {"\r\n\r\none\r\n /EX\r\n /ab\r\ntwo\r\n/EX\r\n"}},
    {"HtmlEntities",
     Mime("Subject: h\nContent-Type: text/html\n",
          "<p>a&#26;b&#0;c</p><p>&#13;&#10;/EX</p><pre>x&#13;&#10;/EX&#13;"
          "/AB&#10;y</pre>\n"),
     {"\r\n\r\nabc\r\n\r\n /EX\r\n\r\nx\r\n /EX\r\n /AB\r\ny\r\n/EX\r\n"}},
    {"EndLineInADecodedPiece",
     Mime("Subject: p\nContent-Transfer-Encoding: quoted-printable\n",
          std::string(79, 'x') + "=\n/EX\n"),
     {std::string(79, 'x') + " /EX\r\n"}},
    {"HeaderValuesOnOneLine",
     Mime("Subject: s\nDate: =?utf-8?q?x=0A/EX?=\n"
          "Message-ID: <a\n\t/EX@b>\n",
          "x\n"),
     {"\r\nSubject: s\r\n"}},
    {"AttachmentNameWithLineBreak",
     Mime("Subject: a\nContent-Type: multipart/mixed; boundary=\"m\"\n",
          "--m\nContent-Type: application/octet-stream; "
          "name=\"=?utf-8?q?a=0D=0A/EX=1A=00.bin?=\"\n\nxyz\n--m--\n"),
     {"[Attachment \"a /EX",
      ".bin\", application/octet-stream, 3 bytes, "
      "left out]\r\n"}},
    {"Rfc2231NameWithLineBreak",
     Mime("Subject: a\nContent-Type: multipart/mixed; boundary=\"m\"\n",
          "--m\nContent-Type: application/octet-stream\n"
          "Content-Disposition: attachment; "
          "filename*=utf-8''a%0D%0A%2FEX%0Ab.bin\n\nxyz\n--m--\n"),
     {"[Attachment \"a /EX b.bin\", application/octet-stream, 3 bytes, "
      "left out]\r\n"}},
    {"ForwardedHeadersOnOneLine",
     Mime("Subject: f\nContent-Type: message/rfc822\n",
          "From: =?utf-8?q?x=0D=0A/EX?= <a@b>\n"
          "Subject: =?utf-8?q?s=0A/ab=0Dt?=\n\ninner\n"),
     {"\r\nSubject: s /ab t\r\n", "\r\ninner\r\n"}},
    {"MissingEndBoundary",
     Mime("Subject: m\nContent-Type: multipart/mixed; boundary=\"m\"\n",
          "--m\nContent-Type: text/plain\n\nfirst part\n--m\n"
          "Content-Type: text/plain\n\nsecond, cut off"),
     {"first part\r\n", "second, cut off\r\n"}},
    {"BadBase64",
     Mime("Subject: b\nContent-Transfer-Encoding: base64\n",
          "SGVsbG8*!!gd29y\n====\n$$$bGQK\n"),
     {"\r\nSubject: b\r\n"}},
    {"UnknownCharset",
     Mime("Subject: =?x-no-such?q?ab=E4?=\n"
          "Content-Type: text/plain; charset=x-no-such\n",
          "bytes \xe4 as they stand\n"),
     {"bytes \xe4 as they stand\r\n"}},
    {"NoUtf8DeclaredUtf8",
     Mime("Subject: u\nContent-Type: text/plain; charset=utf-8\n",
          "before \xff\xfe after \xc3\xa4\n"),
     {"before \xff\xfe after \xc3\xa4\r\n"}},
    {"NoBoundaryParameter",
     Mime("Subject: n\nContent-Type: multipart/mixed\n", "just text\n"),
     {"\r\nSubject: n\r\n"}},
    {"Nested1000Deep", Nested(1000), {"[parts nested too deep, left out]\r\n"}},
    {"HundredThousandParts", Parts(100000), {"text 0\r\n", "text 999\r\n"}},
    {"HeaderOf10MB",
     Mime("Subject: " + std::string(10 * 1024 * 1024, 'h') + "\n", "text\n"),
     {"To: DK5XY\r\n"}},
    {"MillionHeaderLines",
     "From: a@b\nSubject: s\n" +
         [] {
           // A million lines of 7 bytes, so 7,000,000 bytes of header. The table stands at
           // namespace scope, so this and the other large messages are built when the program
           // starts, even if a filter leaves their tests out.
           std::string h;
           for (int i = 0; i < 1000000; ++i) h += "X-A: b\n";
           return h;
         }() +
         "\nbody\n",
     {"\r\nSubject: s\r\n"}},
};

class Hostile : public testing::TestWithParam<HostileCase> {};

// Soundness is asked of the whole message, so a stray end line is caught wherever it stands, also
// in places the case's own pieces do not mention.
TEST_P(Hostile, GivesASoundMessage) {
  const HostileCase& c = GetParam();
  std::string out = Exchange(c.message);
  // Failure output is cut to 2000 bytes, since the message of a large case would bury the log.
  EXPECT_EQ(ExchangeFault(out), "") << out.substr(0, 2000);
  // Each piece is looked for from the start of the message, so their order is not checked. A piece
  // that begins and ends with CR LF fixes whole lines; one that does not may match inside a longer
  // line.
  for (const std::string& part : c.holds) {
    EXPECT_NE(out.find(part), std::string::npos)
        << "lacks: " << part.substr(0, 200) << "\n"
        << out.substr(0, 2000);
  }
}

// Shares the prefix MailText with the table above; the suite names Bodies and Hostile keep the two
// sets of tests apart.
INSTANTIATE_TEST_SUITE_P(MailText, Hostile, testing::ValuesIn(kHostile),
                         [](const auto& info) { return info.param.name; });

// Every message of the corpus gives a sound exchange message.
TEST(MailText, CorpusGivesSoundMessages) {
  // Counted because the loop would pass without checking anything if the directory were empty.
  int seen = 0;
  // MAIL_CORPUS has to be defined by the build as a path. A missing directory makes the iterator
  // throw, which fails the test. Subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(MAIL_CORPUS)) {
    // Binary, so that line ends and control bytes reach the reader as they are in the file.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string out = Exchange(bytes.str());
    EXPECT_EQ(ExchangeFault(out), "") << entry.path() << "\n" << out;
    ++seen;
  }
  // At least 41 files have to be there; a corpus cut down to fewer fails here even if each message
  // is sound.
  EXPECT_GT(seen, 40);
}

TEST(MailText, ReadsASeekableFile) {
  std::string path = testing::TempDir() + "mail_text_test.eml";
  {
    // The block closes the stream, and so writes its buffer out, before the file is opened for
    // reading.
    std::ofstream f(path, std::ios::binary);
    f << "From: a@b.example\nSubject: file\n\nline one\n";
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  // An assertion that ends the test, since fileno must not be given a null pointer.
  ASSERT_NE(f, nullptr);
  MailText text;
  std::string error;
  ASSERT_TRUE(ReadMail(fileno(f), {}, &text, &error)) << error;
  // Closes the descriptor that ReadMail left open. The checks below run with the file gone, which
  // works because MailText holds strings of its own.
  std::fclose(f);
  std::remove(path.c_str());
  EXPECT_EQ(text.subject, "file");
  EXPECT_EQ(text.text, "line one\r\n");
}

TEST(MailText, UnreadableFdIsAnError) {
  MailText text;
  std::string error;
  // With -1 the first pread fails with an error other than EINTR, so ReadMail returns out of its
  // bounds loop before it makes a GMime stream.
  EXPECT_FALSE(ReadMail(-1, {}, &text, &error));
  EXPECT_NE(error, "");
}

// libxml2 costs every delivery its start-up where it is linked: it is
// loaded only by a message with HTML to read. In a process started anew
// (not forked from this one, in which other tests load it).
TEST(MailText, HtmlParserIsLoadedOnlyForHtml) {
  // In this style the test binary is executed again and runs this one test up to the EXPECT_EXIT,
  // so what earlier tests have loaded does not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto loaded = [] {
    // RTLD_NOLOAD gives a handle only if the library is in the process already and never loads it,
    // so the question does not change the answer. A handle it does give counts as a reference,
    // which is why it is closed again.
    void* library = ::dlopen(LIBXML2_SONAME, RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) ::dlclose(library);
    return library != nullptr;
  };
  // The order matters: the state after the plain message is kept in after_plain before the HTML is
  // read, since the library may stay loaded from then on. The child reports through its exit code
  // alone, 0 when all five conditions hold and 1 otherwise. _Exit ends it at once, without static
  // destructors or exit handlers. The empty faults show that neither text was cut short for want
  // of a library.
  EXPECT_EXIT(
      {
        MailText plain = Read("Subject: plain\n\nwords\n");
        bool after_plain = loaded();
        MailText html =
            Read("Subject: html\nContent-Type: text/html\n\n<p>words</p>\n");
        std::_Exit(!after_plain && loaded() && html.text == "words\r\n" &&
                           plain.fault.empty() && html.fault.empty()
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mailside
