// The delivery agent behind a real Postfix (a private instance, see
// postfix_rig.h): mail goes in by SMTP, through pipe(8) and bbsdeliver
// into the mail exchange file, then through bbspost, and the model of the
// BBS import reads back what the BBS stores. Each message must be stored
// once, with the meant addressee, route, sender and title, and text that
// holds the words of its plain part and no MIME structure; with kills of
// the command and Postfix's retries, still once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bbs_model.h"
#include "exchange_check.h"
#include "postfix_rig.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

constexpr char kDomain[] = "station.example";

// What the BBS must store of a message, and what its text must hold.
struct Meant {
  std::string rcpt;  // the envelope recipient's local part
  std::string mail;
  std::string to, route, from, title;
  std::vector<std::string> words;  // each in the text
  std::vector<std::string> absent = {};
};

const std::string kHead =
    "Date: Mon, 4 Jan 2027 10:00:00 +0100\nMIME-Version: 1.0\n";

std::vector<Meant> Everyday() {
  std::string line2000(2000, 'x');
  return {
      {"dk5xy",
       "From: Klaus <dk5xy@example.org>\nTo: list@example.net\n"
       "Subject: Webmail\nMessage-ID: <w1@example.org>\n" +
           kHead +
           "Content-Type: multipart/alternative; boundary=\"alt\"\n\n"
           "--alt\nContent-Type: text/plain; charset=utf-8\n"
           "Content-Transfer-Encoding: quoted-printable\n\n"
           "Gr=C3=BC=C3=9Fe aus M=C3=BCnchen, und ein sehr langer Satz, der =\n"
           "weitergeht.\n--alt\nContent-Type: text/html; charset=utf-8\n\n"
           "<html><body><p>HTMLWORD</p></body></html>\n--alt--\n",
       "DK5XY",
       "",
       "dk5xy",
       "Webmail",
       {"Gr\xc3\xbc\xc3\x9f"
        "e aus M\xc3\xbcnchen, und ein sehr langer Satz, "
        "der weitergeht."},
       {"HTMLWORD", "<p>"}},
      {"dl1abc%db0abc.#bay.deu.eu",
       "From: dk5xy@example.org\nSubject: Only HTML\n" + kHead +
           "Content-Type: text/html; charset=us-ascii\n\n"
           "<html><head><style>p {}</style></head><body><p>Hello <b>radio"
           "</b> friends &amp; neighbours</p><a href=\"http://example.org/"
           "x\">our page</a></body></html>\n",
       "DL1ABC",
       "DB0ABC.#BAY.DEU.EU",
       "dk5xy",
       "Only HTML",
       {"Hello radio friends & neighbours", "http://example.org/x"},
       {"<b>", "&amp;", "p {}"}},
      {"dk5xy%db0xyz",
       "From: Peter Weber <peter.weber@example.org>\n"
       "Subject: =?iso-8859-1?q?Gr=FC=DFe_aus_Wien?=\n" +
           kHead +
           "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
           "Content-Type: text/plain; charset=iso-8859-1\n"
           "Content-Transfer-Encoding: 8bit\n\nSch\xf6ne Gr\xfc\xdf"
           "e vom "
           "Handy\n--b\nContent-Type: image/jpeg; name=\"IMG_0001.jpg\"\n"
           "Content-Disposition: attachment; filename=\"IMG_0001.jpg\"\n"
           "Content-Transfer-Encoding: base64\n\n" +
           std::string(76, 'A') + "\n" + std::string(76, 'B') + "\n--b--\n",
       "DK5XY",
       "DB0XYZ",
       "DB0GW",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus Wien",
       {"From: peter.weber@example.org",
        "Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f"
        "e vom Handy",
        "[Attachment \"IMG_0001.jpg\", image/jpeg"},
       {"AAAAAAAA", "base64", "Content-"}},
      {"dl1abc",
       "From: dk5xy@example.org\nSubject: Fwd: Original topic\n" + kHead +
           "Content-Type: multipart/mixed; boundary=f\n\n--f\n"
           "Content-Type: text/plain\n\nSee below.\n--f\n"
           "Content-Type: message/rfc822\n\nFrom: Anna <anna@example.com>\n"
           "Date: Sun, 3 Jan 2027 09:00:00 +0100\nSubject: Original topic\n\n"
           "inner words\n--f\n"
           "Content-Type: application/pdf; name=report.pdf\n"
           "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--f--\n",
       "DL1ABC",
       "",
       "dk5xy",
       "Fwd: Original topic",
       {"See below.", "Anna <anna@example.com>", "Original topic",
        "inner words", "[Attachment \"report.pdf\", application/pdf"},
       {"JVBERi0", "Content-Type"}},
      {"dk5xy",
       "From: dk5xy@example.org\n"
       "Subject: =?utf-8?b?w4RyZ2VyIMO8YmVyIMOEcmdlciDDvGJlciDDhHJnZXIgw7xi"
       "ZXIgw4RyZ2VyIMO8YmVyIMOEcmdlciDDvGJlciDDhHJnZXI=?=\n" +
           kHead +
           "Content-Type: text/plain; charset=utf-8\n\nfirst\n/EX\n/ex\n" +
           line2000 + "\nlast\n",
       "DK5XY",
       "",
       "dk5xy",
       // 60 bytes of it, cut in front of a character.
       "\xc3\x84rger \xc3\xbc"
       "ber \xc3\x84rger \xc3\xbc"
       "ber \xc3\x84rger "
       "\xc3\xbc"
       "ber \xc3\x84rger \xc3\xbc"
       "ber \xc3\x84rger",
       {"first", " /EX", " /ex", "last"}},
  };
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Joined(const bbs::Message& m) {
  std::string text;
  for (const std::string& line : m.body) text += line + "\n";
  return text;
}

// The messages of a mail exchange file, each through its end line.
std::vector<std::string> Split(const std::string& file) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t at; (at = file.find("\r\n/EX\r\n", begin)) != file.npos;) {
    out.push_back(file.substr(begin, at + 7 - begin));
    begin = at + 7;
  }
  if (begin < file.size()) out.push_back(file.substr(begin));
  return out;
}

class PostfixTest : public ::testing::Test {
 protected:
  PostfixTest() {
    // pipe(8) runs the agent as nobody: it needs the way in, and the
    // station directory.
    ::chmod(dir_.path().c_str(), 0755);
    dir_.MakeDir("bbs");
    dir_.MakeDir("drive/pktspool");
    dir_.Write("bbs/BBSPOST.DAT", "INET.OUT,x,MAIL.IN\r\n");
    RunProgram("/bin/chown", dir_.path(), {}, {}, {"nobody", dir_.Path("bbs")});
  }

  // Starts Postfix with the bbs service running command (the agent, or
  // a wrapper around it) and options, set up as the operator's page sets
  // it up: with the shipped table of the recipients taken at RCPT TO,
  // unless told otherwise.
  void Start(const std::string& command, const std::string& options,
             bool recipient_table = true) {
    PostfixRig::Setup setup;
    setup.domains = {kDomain};
    if (recipient_table) setup.recipients = RECIPIENT_TABLE;
    setup.services = "bbs unix - n n - - pipe\n  user=nobody argv=" + command +
                     " " + options + " " + dir_.Path("bbs/INET.OUT") +
                     " ${recipient} ${sender} ${queue_id}\n";
    postfix_ = std::make_unique<PostfixRig>(dir_.Path("postfix"), setup);
    ASSERT_TRUE(postfix_->started()) << postfix_->error();
  }

  void Send(const std::string& rcpt, const std::string& mail) {
    ASSERT_TRUE(postfix_->Send("hans@example.org",
                               {rcpt + "@" + std::string(kDomain)}, mail))
        << postfix_->error();
  }

  // bbspost, then what the BBS stores.
  std::vector<bbs::Message> AtTheBbs() {
    RunResult r = RunProgram(BBSPOST_PATH, dir_.Path("bbs"),
                             {{"DOSDRIVE", dir_.Path("drive")}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return bbs::Import(dir_.Read("drive/pktspool/MAIL.IN").value_or(""));
  }

  // How often what is logged, waited for until it is n times: the log
  // comes through postlogd a moment after the reply or the delivery.
  int Logged(const std::string& what, int n) const {
    return postfix_->LogCount(what, n);
  }

  ScratchDir dir_;
  std::unique_ptr<PostfixRig> postfix_;
};

TEST_F(PostfixTest, EverydayMailStoredOnceAndReadable) {
  Start(BBSDELIVER_PATH, "--gateway DB0GW");
  std::vector<Meant> meant = Everyday();
  for (const Meant& m : meant) Send(m.rcpt, m.mail);
  // An echo request, which rebound answers.
  Send("echo", "From: Klaus <dk5xy@example.org>\nSubject: ping\n\nhello\n");
  ASSERT_TRUE(postfix_->WaitUntilDone(std::chrono::seconds(60)))
      << postfix_->error();
  const int sent = static_cast<int>(meant.size()) + 1;
  EXPECT_EQ(Logged("status=sent", sent), sent) << postfix_->Log();
  EXPECT_EQ(Logged("status=bounced", 0), 0) << postfix_->Log();

  for (const std::string& m : Split(ReadFile(dir_.Path("bbs/INET.OUT")))) {
    EXPECT_EQ(ExchangeFault(m), "") << m;
  }
  std::vector<bbs::Message> stored = AtTheBbs();
  ASSERT_EQ(stored.size(), meant.size());
  for (const Meant& m : meant) {
    auto it =
        std::find_if(stored.begin(), stored.end(), [&](const bbs::Message& s) {
          return s.to == m.to && s.title == m.title;
        });
    ASSERT_NE(it, stored.end()) << m.to << " " << m.title;
    EXPECT_EQ(it->route, m.route) << m.title;
    EXPECT_EQ(it->from, m.from) << m.title;
    std::string text = Joined(*it);
    for (const std::string& w : m.words) {
      EXPECT_NE(text.find(w), std::string::npos)
          << m.title << ": " << w << " not in\n"
          << text;
    }
    for (const std::string& w : m.absent) {
      EXPECT_EQ(text.find(w), std::string::npos)
          << m.title << ": " << w << " in\n"
          << text;
    }
  }

  RunResult r =
      RunProgram(REBOUND_PATH, dir_.Path("bbs"), {{"MYCALL", "DB0XYZ"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string reply = dir_.Read("bbs/ECHO.IN").value_or("");
  EXPECT_EQ(reply.rfind("To:  dk5xy\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("hello\r\n"), std::string::npos) << reply;
}

// Only the recipients bbsdeliver takes pass RCPT TO: any other is refused
// there with 5xx, in the session, so that nothing is queued for it and no
// bounce goes to a sender that may be forged. A call beside it in the
// same session is delivered.
TEST_F(PostfixTest, ARecipientTheBbsCannotTakeIsRefusedAtRcptTo) {
  Start(BBSDELIVER_PATH, "--gateway DB0GW");
  const std::string mail =
      "From: forged@example.org\nSubject: spam\n\nbuy now\n";
  const std::vector<std::string> refused = {
      "postmaster", "peter.weber", "a%b%c", "dk1qab%db0xyzabc", "dk5xy+ext"};
  std::vector<std::string> rcpts;
  for (const std::string& r : refused) rcpts.push_back(r + "@" + kDomain);
  std::vector<int> codes;
  EXPECT_FALSE(postfix_->Send("forged@example.org", rcpts, mail, &codes));
  ASSERT_EQ(codes.size(), refused.size());
  // The replies are the session's own: each is there when Send returns.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i], 550) << refused[i];
  }
  const int rejects = static_cast<int>(refused.size());
  EXPECT_EQ(Logged("NOQUEUE: reject: RCPT from", rejects), rejects)
      << postfix_->Log();

  codes.clear();
  ASSERT_TRUE(postfix_->Send(
      "forged@example.org",
      {"postmaster@" + std::string(kDomain), "dk5xy@" + std::string(kDomain)},
      mail, &codes))
      << postfix_->error();
  EXPECT_EQ(codes, (std::vector<int>{550, 250}));
  ASSERT_TRUE(postfix_->WaitUntilDone(std::chrono::seconds(60)))
      << postfix_->error();
  EXPECT_EQ(Logged("status=sent", 1), 1) << postfix_->Log();
  EXPECT_EQ(Logged("status=bounced", 0), 0) << postfix_->Log();
  std::vector<bbs::Message> stored = AtTheBbs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].to, "DK5XY");
}

// Where Postfix is set up without that table, bbsdeliver still refuses
// such a recipient at once, and Postfix bounces it: never stored.
TEST_F(PostfixTest, WithoutTheTableBbsdeliverRefusesWithABounce) {
  Start(BBSDELIVER_PATH, "--gateway DB0GW", /*recipient_table=*/false);
  Send("postmaster", "From: dk5xy@example.org\nSubject: refused\n\nx\n");
  ASSERT_TRUE(postfix_->WaitUntilDone(std::chrono::seconds(60)))
      << postfix_->error();
  EXPECT_EQ(Logged("dsn=5.1.1, status=bounced (user unknown. Command output: "
                   "bbsdeliver: recipient postmaster@station.example is no "
                   "addressee the BBS can take: more than 6 characters",
                   1),
            1)
      << postfix_->Log();
  EXPECT_FALSE(dir_.Exists("bbs/INET.OUT"));
}

// CPython's email test messages, each to an addressee of its own: every
// one Postfix delivers is one sound exchange message, stored once.
TEST_F(PostfixTest, ACorpusOfRealMail) {
  Start(BBSDELIVER_PATH, "--limit 10000000");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(MAIL_CORPUS)) {
    if (e.path().filename().string().rfind("msg_", 0) == 0) {
      names.push_back(e.path().string());
    }
  }
  std::sort(names.begin(), names.end());
  ASSERT_GT(names.size(), 40u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string n = std::to_string(i);
    Send("DC" + std::string(4 - n.size(), '0') + n, ReadFile(names[i]));
  }
  ASSERT_TRUE(postfix_->WaitUntilDone(std::chrono::seconds(90)))
      << postfix_->error();
  const int sent = static_cast<int>(names.size());
  EXPECT_EQ(Logged("status=sent", sent), sent) << postfix_->Log();
  for (const std::string& m : Split(ReadFile(dir_.Path("bbs/INET.OUT")))) {
    EXPECT_EQ(ExchangeFault(m), "") << m;
  }
  std::map<std::string, int> by_to;
  for (const bbs::Message& m : AtTheBbs()) ++by_to[m.to];
  EXPECT_EQ(by_to.size(), names.size());
  for (const auto& [to, n] : by_to) EXPECT_EQ(n, 1) << to;
}

// Every delivery's first two attempts are killed (the agent and its
// command with signal 9, at a point that differs from one to the next,
// before, during or after the append); Postfix defers them and tries
// again with the same bytes. Each message is stored once.
TEST_F(PostfixTest, KilledCommandsAndPostfixsRetries) {
  std::string wrapper = dir_.Path("kill-twice");
  dir_.Write("kill-twice",
             "#!/bin/sh\n"
             "# The first two attempts at a delivery are killed.\n"
             "state=" +
                 dir_.Path("attempts") +
                 "/$(printf '%s' \"$*\" | "
                 "md5sum | cut -c1-16)\n"
                 "echo x >> \"$state\"\n"
                 "n=$(wc -l < \"$state\")\n"
                 "[ \"$n\" -gt 2 ] && exec " BBSDELIVER_PATH
                 " \"$@\"\n"
                 "# An asynchronous command's input is /dev/null unless it is\n"
                 "# given one.\n"
                 "exec 3<&0\n"
                 "" BBSDELIVER_PATH
                 " \"$@\" <&3 3<&- &\n"
                 "sleep 0.00$(( $(printf '%s' \"$*\" | cksum | cut -d' ' -f1) "
                 "% 8 + n ))\n"
                 "kill -9 $! $$\n");
  ::chmod(wrapper.c_str(), 0755);
  dir_.MakeDir("attempts");
  RunProgram("/bin/chown", dir_.path(), {}, {},
             {"nobody", dir_.Path("attempts")});
  Start(wrapper, "");
  constexpr int kMessages = 12;
  for (int i = 0; i < kMessages; ++i) {
    std::string n = std::to_string(i);
    std::string body;
    for (int l = 0; l < 40 * (i + 1); ++l) body += "line " + n + " of it\n";
    ASSERT_TRUE(postfix_->Send(
        "hans@example.org",
        {"dk" + n + "ab@" + std::string(kDomain),
         "dl" + n + "cd%db0xyz@" + std::string(kDomain)},
        "From: dk5xy@example.org\nSubject: message " + n + "\n\n" + body))
        << postfix_->error();
  }
  ASSERT_TRUE(postfix_->WaitUntilDone(std::chrono::seconds(120)))
      << postfix_->error();
  EXPECT_EQ(Logged("status=sent", 2 * kMessages), 2 * kMessages);
  EXPECT_EQ(Logged("Command died with signal 9", 4 * kMessages), 4 * kMessages);
  std::map<std::string, int> once;
  for (const bbs::Message& m : AtTheBbs()) {
    ++once[m.to + "@" + m.route + " " + m.title];
    EXPECT_EQ(m.body.size(), 40 * (std::stoul(m.title.substr(8)) + 1) + 1)
        << m.title;
  }
  EXPECT_EQ(once.size(), 2u * kMessages);
  for (const auto& [what, n] : once) EXPECT_EQ(n, 1) << what;
}

// The echo service end to end: a BBS user's request goes in by SMTP,
// through bbsdeliver into ECHO.OUT; rebound answers it into ECHO.IN;
// echosend hands the reply to this Postfix's sendmail, which delivers it
// through bbsdeliver into the mail exchange file; bbspost makes it a spool
// entry. The BBS stores the reply once, for that user, and what Postfix
// handed to the delivery command carries Auto-Submitted: auto-replied, with
// a null envelope sender, so that no bounce can come of it.
TEST_F(PostfixTest, EchoRequestAnsweredIntoTheAskersMailbox) {
  // What Postfix hands the agent, kept as it comes.
  dir_.MakeDir("seen");
  RunProgram("/bin/chown", dir_.path(), {}, {}, {"nobody", dir_.Path("seen")});
  std::string keep = dir_.Path("keep-and-deliver");
  dir_.Write("keep-and-deliver",
             "#!/bin/sh\nf=" + dir_.Path("seen") +
                 "/$(date +%s%N)-$$\ncat >\"$f\"\nexec " BBSDELIVER_PATH
                 " \"$@\" <\"$f\"\n");
  ::chmod(keep.c_str(), 0755);
  Start(keep, "--gateway DB0GW");
  std::string sendmail;
  for (const std::string& a : postfix_->SendmailArgs()) sendmail += " " + a;
  dir_.Write("sendmail", "#!/bin/sh\nexec" + sendmail + " \"$@\"\n");
  ::chmod(dir_.Path("sendmail").c_str(), 0755);

  Send("echo", "From: Klaus <dk5xy@example.org>\nSubject: ping\n" + kHead +
                   "Content-Type: text/plain; charset=utf-8\n\nhello echo\n");
  ASSERT_TRUE(postfix_->WaitUntilDone(std::chrono::seconds(60)))
      << postfix_->error();
  RunResult r =
      RunProgram(REBOUND_PATH, dir_.Path("bbs"), {{"MYCALL", "DB0XYZ"}});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunProgram(
      ECHOSEND_PATH, dir_.Path("bbs"),
      {{"MAILDOMAIN", kDomain}, {"SENDMAIL", dir_.Path("sendmail")}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(dir_.Exists("bbs/ECHO.IN"));
  ASSERT_TRUE(postfix_->WaitUntilDone(std::chrono::seconds(60)))
      << postfix_->error();
  EXPECT_EQ(Logged("status=sent", 2), 2) << postfix_->Log();
  EXPECT_EQ(Logged(": from=<>, size=", 1), 1) << postfix_->Log();
  EXPECT_EQ(Logged("status=bounced", 0), 0) << postfix_->Log();

  // The reply as Postfix handed it over, the second message the agent saw.
  std::vector<std::string> seen = dir_.List("seen");
  ASSERT_EQ(seen.size(), 2u);
  std::string reply = dir_.Read("seen/" + seen[1]).value_or("");
  EXPECT_NE(reply.find("\nAuto-Submitted: auto-replied\n"), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\nTo: dk5xy@station.example\n"), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\nMessage-ID: <echo."), std::string::npos) << reply;

  std::vector<bbs::Message> stored = AtTheBbs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].to, "DK5XY");
  EXPECT_EQ(stored[0].route, "");
  EXPECT_EQ(stored[0].title, "ping");
  std::string text = Joined(stored[0]);
  EXPECT_NE(text.find("Response from the Echo server at DB0XYZ"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("hello echo"), std::string::npos) << text;
  EXPECT_NE(text.find("echo@station.example"), std::string::npos) << text;
}

}  // namespace
