// The delivery agent end to end, as the mail server runs it: the built
// program with the message on standard input and the envelope in its
// arguments, in a scratch station; what it appends then goes through
// bbspost and is read back by the model of the BBS import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bbs_model.h"
#include "scratch_dir.h"

namespace {

// Memory is bounded whatever the message's size; the sanitizer's build
// pads every allocation and holds freed memory back, twice as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundKb = 2 * 16 * 1024;
#else
constexpr long kBoundKb = 16 * 1024;
#endif

// A queue id of its own for each delivery, built a piece at a time: g++
// 12 warns falsely of "Q" + std::to_string(n) in a Release build.
std::string Queue(int n) {
  std::string id = "Q";
  id += std::to_string(n);
  return id;
}

const std::string kMail =
    "Received: from mail.example.org by station.example\n"
    "From: Klaus Weber <dk5xy@example.org>\n"
    "To: list@example.net, someone@else.example\n"
    "Subject: =?iso-8859-1?q?Gr=FC=DFe_aus_Wien?=\n"
    "Date: Mon, 4 Jan 2027 10:00:00 +0100\n"
    "Message-ID: <1@example.org>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Hallo, wie geht es?\n"
    "/EX\n"
    "/ex\n"
    "73 de Klaus\n";

class BbsdeliverTest : public ::testing::Test {
 protected:
  BbsdeliverTest() {
    dir_.MakeDir("bbs");
    dir_.MakeDir("drive/pktspool");
    dir_.Write("bbs/BBSPOST.DAT", "INET.OUT,x,MAIL.IN\r\n");
  }

  // The agent as pipe(8) runs it: the message on standard input.
  RunResult Deliver(const std::string& mail, std::vector<std::string> args) {
    dir_.Write("message", mail);
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" < ../message",
                                   BBSDELIVER_PATH};
    sh.insert(sh.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", dir_.Path("bbs"), {}, {}, sh);
  }
  RunResult Deliver(const std::string& mail, const std::string& recipient,
                    const std::string& queue_id = "Q1") {
    return Deliver(mail, {"INET.OUT", recipient, "env@example.org", queue_id});
  }
  // bbspost, then what the BBS stores of the spool file.
  std::vector<bbs::Message> AtTheBbs() {
    RunResult r = RunProgram(BBSPOST_PATH, dir_.Path("bbs"),
                             {{"DOSDRIVE", dir_.Path("drive")}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return bbs::Import(dir_.Read("drive/pktspool/MAIL.IN").value_or(""));
  }
  std::string File() { return dir_.Read("bbs/INET.OUT").value_or(""); }

  ScratchDir dir_;
};

TEST_F(BbsdeliverTest, TheEnvelopeNamesTheAddressee) {
  const struct {
    std::string recipient, to, route;
  } cases[] = {
      {"dk5xy@station.example", "DK5XY", ""},
      {"DL1ABC@Station.Example", "DL1ABC", ""},
      {"dk5xy%db0xyz@station.example", "DK5XY", "DB0XYZ"},
      {"dl1abc%db0abc.#bay.deu.eu@station.example", "DL1ABC",
       "DB0ABC.#BAY.DEU.EU"},
  };
  int q = 0;
  for (const auto& c : cases) {
    RunResult r = Deliver(kMail, c.recipient, Queue(++q));
    EXPECT_EQ(r.status, 0) << c.recipient << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  std::vector<bbs::Message> stored = AtTheBbs();
  ASSERT_EQ(stored.size(), std::size(cases));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].to, cases[i].to);
    EXPECT_EQ(stored[i].route, cases[i].route);
    EXPECT_EQ(stored[i].from, "dk5xy");
    EXPECT_EQ(stored[i].title,
              "Gr\xc3\xbc\xc3\x9f"
              "e aus Wien");
    EXPECT_EQ(stored[i].body,
              (std::vector<std::string>{"", "Hallo, wie geht es?", " /EX",
                                        " /ex", "73 de Klaus"}));
  }
}

// Refused at once, with a line the mail server puts in its bounce, and
// nothing written.
TEST_F(BbsdeliverTest, ARecipientTheBbsCannotTakeIsRefused) {
  const struct {
    std::string recipient, why;
  } cases[] = {
      {"postmaster@station.example", "more than 6 characters"},
      {"dk1qab%db0xyzabc@station.example",
       "a part of the route of more than 6 characters"},
      {"peter.weber@station.example", "more than 6 characters"},
      {"a.b@station.example", "a '.' in the call"},
      {"dk5xy%db0xyz%db0abc@station.example", "a second '@'"},
  };
  for (const auto& c : cases) {
    RunResult r = Deliver(kMail, c.recipient);
    EXPECT_EQ(r.status, 67) << c.recipient;
    EXPECT_EQ(r.err, "bbsdeliver: recipient " + c.recipient +
                         " is no addressee the BBS can take: " + c.why + "\n");
  }
  EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
}

// Most Internet local parts are no call: the gateway's name is the
// sender, the address stands at the head of the text.
TEST_F(BbsdeliverTest, ASenderThatIsNoCallIsTheGateway) {
  const struct {
    std::string from_line, envelope, from, head;
  } cases[] = {
      {"From: Peter Weber <peter.weber@example.org>\n", "x@example.org",
       "DB0GW", "From: peter.weber@example.org"},
      {"From: christina@example.org (Christina)\n", "x@example.org", "DB0GW",
       "From: christina@example.org"},
      {"", "dl9zz@example.net", "dl9zz", ""},
      {"", "MAILER-DAEMON", "DB0GW", "From: MAILER-DAEMON"},
  };
  int q = 0;
  for (const auto& c : cases) {
    std::string mail = c.from_line + "Subject: hi\n\nbody\n";
    RunResult r =
        Deliver(mail, {"--gateway", "DB0GW", "INET.OUT",
                       "dk5xy@station.example", c.envelope, Queue(++q)});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::vector<bbs::Message> stored = AtTheBbs();
  ASSERT_EQ(stored.size(), std::size(cases));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].from, cases[i].from);
    std::vector<std::string> body = {""};
    if (!cases[i].head.empty()) body = {"", cases[i].head, ""};
    body.push_back("body");
    EXPECT_EQ(stored[i].body, body);
  }
}

TEST_F(BbsdeliverTest, OncePerQueueIdAndRecipient) {
  EXPECT_EQ(Deliver(kMail, "dk5xy@station.example", "Q1").status, 0);
  std::string once = File();
  EXPECT_EQ(Deliver(kMail, "dk5xy@station.example", "Q1").status, 0);
  EXPECT_EQ(File(), once);
  // Another recipient of the same message, another message.
  EXPECT_EQ(Deliver(kMail, "dl1abc@station.example", "Q1").status, 0);
  EXPECT_EQ(Deliver(kMail, "dk5xy@station.example", "Q2").status, 0);
  EXPECT_EQ(AtTheBbs().size(), 3u);
  // Also once bbspost has taken the first up; without a queue id the
  // Message-ID keys it.
  EXPECT_EQ(Deliver(kMail, "dk5xy@station.example", "Q1").status, 0);
  EXPECT_EQ(Deliver(kMail, "dk5xy@station.example", "").status, 0);
  EXPECT_EQ(Deliver(kMail, "dk5xy@station.example", "").status, 0);
  EXPECT_EQ(AtTheBbs().size(), 4u);
}

// Deliveries at once, eight at a time, while bbspost runs again and
// again beside them: each takes the file up whenever it stands under its
// name, and the BBS stores every message once, whole.
TEST_F(BbsdeliverTest, DeliveriesAtOnceWithBbspostBeside) {
  constexpr int kMessages = 48;
  for (int i = 0; i < kMessages; ++i) {
    std::string n = std::to_string(i), body;
    for (int l = 0; l <= i; ++l) body += "line " + n + "\n";
    dir_.Write("m" + n,
               "From: dk5xy@example.org\nSubject: m" + n + "\n\n" + body);
  }
  RunResult r = RunProgram(
      "/bin/bash", dir_.Path("bbs"), {{"DOSDRIVE", dir_.Path("drive")}}, {},
      {"-c",
       "agent=$0 bbspost=$1\n"
       "( for i in $(seq 0 47); do\n"
       "    \"$agent\" INET.OUT dk5xy@x e@x Q$i < ../m$i || echo \"$i: $?\" &\n"
       "    [ $((i % 8)) = 7 ] && wait\n"
       "  done; wait ) &\n"
       "deliveries=$!\n"
       "while kill -0 $deliveries 2>/dev/null; do \"$bbspost\" || exit 1; "
       "done\n"
       "wait $deliveries",
       BBSDELIVER_PATH, BBSPOST_PATH});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::map<std::string, int> once;
  for (const bbs::Message& m : AtTheBbs()) {
    ++once[m.title];
    EXPECT_EQ(m.body.size(), std::stoul(m.title.substr(1)) + 2) << m.title;
  }
  EXPECT_EQ(once.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [title, n] : once) EXPECT_EQ(n, 1) << title;
}

// A delivery killed before its end leaves the file hidden beside its name
// (deliver_once.h). bbsq shows what the next delivery gives back as
// waiting, and the next delivery gives back just that, its own message
// behind it.
TEST_F(BbsdeliverTest, BbsqShowsWhatAKilledDeliveryLeft) {
  const std::string tag = "0123456789abcdef0123456789abcdef";
  const std::string day = std::to_string(std::time(nullptr) / 86400);
  ASSERT_EQ(Deliver(kMail, "dk5xy@station.example", "Q1").status, 0);
  const std::string one = File();
  const std::string part = one.substr(0, one.size() / 2);
  const std::string in =
      ".inet.out.in." + std::to_string(one.size()) + "." + tag;
  const struct {
    std::map<std::string, std::string> files;  // INET.OUT hidden
    std::string shown;                         // its part of the line
    int back;                                  // messages given back
  } cases[] = {
      // Copied, killed before it was done: the file as it stood goes back.
      {{{".inet.out.old." + tag, one}, {".inet.out.new." + tag, one + part}},
       "1 message left by a killed delivery in .inet.out.old." + tag,
       1},
      // Done (its mark made), killed before the name: the one made.
      {{{".inet.out.old." + tag, one},
        {".inet.out.new." + tag, one + one},
        {".inet.out.sent." + day + "." + tag, ""}},
       "2 messages left by a killed delivery in .inet.out.new." + tag,
       2},
      // Hidden for an append, killed before it was done: cut back.
      {{{in, one + part}}, "1 message left by a killed delivery in " + in, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::filesystem::remove(dir_.Path("bbs/INET.OUT"));
    for (const auto& [name, bytes] : c.files) dir_.Write("bbs/" + name, bytes);
    // A killed delivery leaves its lock file too, which sends the next one
    // to give back what it left.
    dir_.Write("bbs/.inet.out.deliver.lock", "");
    auto report = [&] {
      return RunProgram(BBSQ_PATH, dir_.Path("bbs"),
                        {{"DOSDRIVE", dir_.Path("drive")}});
    };
    RunResult q = report();
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.out.substr(0, q.out.find('\n') + 1),
              "INET.OUT: " + c.shown + ", which its retry gives back\n");
    EXPECT_NE(q.out.find("total: " + std::to_string(c.back) + " message"),
              std::string::npos)
        << q.out;
    {
      // While a delivery holds its lock, the files are its own.
      int lock = ::open(dir_.Path("bbs/.inet.out.deliver.lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
      q = report();
      std::string shown = c.shown;
      shown.replace(shown.find(" left by a killed delivery"),
                    std::string(" left by a killed delivery").size(),
                    " hidden by a delivery at work, process " +
                        std::to_string(::getpid()) + ",");
      EXPECT_EQ(q.out.substr(0, q.out.find('\n') + 1),
                "INET.OUT: " + shown + "\n");
      ::close(lock);
    }
    ASSERT_EQ(Deliver(kMail, "dl1abc@station.example", "Q9").status, 0);
    q = report();
    EXPECT_EQ(
        q.out.substr(0, q.out.find('\n') + 1),
        "INET.OUT: " + std::to_string(c.back + 1) + " messages waiting\n");
    for (const std::string& name : dir_.List("bbs")) {
      EXPECT_FALSE(name.starts_with(".inet.out.old.") ||
                   name.starts_with(".inet.out.new.") ||
                   name.starts_with(".inet.out.in."))
          << name;
    }
    // The retry of Q9 in the next case is a new delivery again.
    for (const std::string& name : dir_.List("bbs")) {
      if (name.starts_with(".inet.out.sent.") && !name.ends_with(tag)) {
        std::filesystem::remove(dir_.Path("bbs/" + name));
      }
    }
    std::filesystem::remove(dir_.Path("bbs/.inet.out.sent." + day + "." + tag));
  }
}

TEST_F(BbsdeliverTest, EchoMailGoesToTheEchoQueue) {
  RunResult r = Deliver(kMail, "echo@station.example");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(dir_.Exists("bbs/INET.OUT"));
  std::string queue = dir_.Read("bbs/ECHO.OUT").value_or("");
  EXPECT_NE(queue.find("\r\nFrom: dk5xy@example.org\r\n"), std::string::npos)
      << queue;
  RunResult rb =
      RunProgram(REBOUND_PATH, dir_.Path("bbs"), {{"MYCALL", "DB0XYZ"}});
  EXPECT_EQ(rb.status, 0) << rb.err;
  std::string reply = dir_.Read("bbs/ECHO.IN").value_or("");
  EXPECT_EQ(reply.substr(0, 12), "To:  dk5xy\r\n") << reply;
}

// rebound answers no automatic mail (RFC 3834): what marks it stands in
// the echo queue, so that it sets the request aside.
TEST_F(BbsdeliverTest, AutomaticEchoRequestsAreNotAnswered) {
  const struct {
    std::string head, envelope;
  } cases[] = {
      {"Auto-Submitted: auto-replied\n", "dk5xy@example.org"},
      {"Precedence: bulk\n", "dk5xy@example.org"},
      {"", "MAILER-DAEMON"},
  };
  int q = 0;
  for (const auto& c : cases) {
    RunResult r =
        Deliver("From: dk5xy@example.org\n" + c.head + "Subject: away\n\nhi\n",
                {"INET.OUT", "echo@station.example", c.envelope, Queue(++q)});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // One that is not automatic, behind them.
  EXPECT_EQ(Deliver(kMail, "echo@station.example", "Q9").status, 0);
  RunResult rb =
      RunProgram(REBOUND_PATH, dir_.Path("bbs"), {{"MYCALL", "DB0XYZ"}});
  EXPECT_EQ(rb.status, 3) << rb.err;
  std::string bad = dir_.Read("bbs/ECHO.BAD").value_or("");
  int aside = 0;
  for (std::size_t at = 0; (at = bad.find("X-Set-Aside: ", at)) != bad.npos;
       ++at) {
    ++aside;
  }
  EXPECT_EQ(aside, 3) << bad;
  std::string replies = dir_.Read("bbs/ECHO.IN").value_or("");
  EXPECT_EQ(replies.find("To:  dk5xy\r\n"), 0u) << replies;
  EXPECT_EQ(replies.find("To:", 1), std::string::npos) << replies;
}

TEST_F(BbsdeliverTest, TextOverTheCapIsRefused) {
  std::string big = "Subject: long\n\n";
  for (int i = 0; i < 100; ++i) big += "a line of the long text\n";
  RunResult r = Deliver(big, {"--limit", "1000", "INET.OUT",
                              "dk5xy@station.example", "e@x", "Q1"});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err,
            "bbsdeliver: text of 2500 bytes is over the limit of 1000 bytes "
            "for the radio link\n");
  EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
}

// A large message is read to its end (pipe(8) takes 0 as delivered even
// when the command read a part) and held in bounded memory.
TEST_F(BbsdeliverTest, ReadsAllOfALargeMessage) {
  std::string mail =
      "Subject: photo\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Type: text/plain\n\nsee the photo\n--b\n"
      "Content-Type: image/jpeg; name=p.jpg\n"
      "Content-Transfer-Encoding: base64\n\n";
  for (int i = 0; i < 60000; ++i) {
    mail +=
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\n";
  }
  mail += "--b--\n";
  dir_.Write("message", mail);
  RunResult r = RunProgram(
      "/bin/bash", dir_.Path("bbs"), {}, {},
      {"-c", "set -o pipefail; cat ../message | \"$0\" INET.OUT dk5xy@x e@x Q1",
       BBSDELIVER_PATH});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.max_rss_kb, kBoundKb);
  std::string file = File();
  EXPECT_NE(file.find("see the photo"), std::string::npos);
  EXPECT_LT(file.size(), 1000u) << file;
}

TEST_F(BbsdeliverTest, NotNowWhenTheFileCannotBeWritten) {
  dir_.Write("bbs/INET.OUT", "");
  dir_.Write("message", kMail);
  // A file size limit: the write fails (SIGXFSZ is ignored by the agent).
  RunResult r =
      RunProgram("/bin/sh", dir_.Path("bbs"), {}, {{RLIMIT_FSIZE, 100}},
                 {"-c", "exec \"$0\" INET.OUT dk5xy@x e@x Q1 < ../message",
                  BBSDELIVER_PATH});
  EXPECT_EQ(r.status, 75);
  EXPECT_NE(r.err.find("bbsdeliver: INET.OUT: cannot write"), std::string::npos)
      << r.err;
  EXPECT_EQ(File(), "");
  EXPECT_EQ(dir_.List("bbs"),
            (std::vector<std::string>{"BBSPOST.DAT", "INET.OUT"}));
}

TEST_F(BbsdeliverTest, Arguments) {
  RunResult help = RunProgram(BBSDELIVER_PATH, dir_.path(), {}, {}, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: bbsdeliver [options] FILE RECIPIENT", 0),
            0u);
  RunResult version =
      RunProgram(BBSDELIVER_PATH, dir_.path(), {}, {}, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("bbsdeliver ", 0), 0u);
  // A mistake in the service's arguments defers the mail.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"INET.OUT", "dk5xy@x"},
      {"--limit", "many", "INET.OUT", "dk5xy@x", "e@x"},
      {"--charset", "NO-SUCH-CHARSET", "INET.OUT", "dk5xy@x", "e@x"},
      {"--gateway", "peter.weber", "INET.OUT", "dk5xy@x", "e@x"},
      {"--frobnicate", "INET.OUT", "dk5xy@x", "e@x"},
  };
  for (const auto& args : wrong) {
    RunResult r = RunProgram(BBSDELIVER_PATH, dir_.path(), {}, {}, args);
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(r.err.rfind("bbsdeliver: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
