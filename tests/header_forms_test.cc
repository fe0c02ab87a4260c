// Header forms of every day, end to end: bbspost converts a message with
// each form of "To:", "From:" and MYCALL, and the model of the BBS import
// (bbs_model.h) reads the spool file back. A message that becomes an
// entry must be stored with the meant addressee, route and sender; one
// that the BBS could not take is set aside with its reason; a MYCALL that
// is no call keeps the mail untouched. An ordinary message behind each
// must come through as well.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bbs_model.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

enum class Field { kTo, kFrom, kMycall, kWhole };

struct Form {
  Field field;
  std::string value;  // as it stands behind "To: " or "From: ", or MYCALL
  // What the BBS stores; a fault, when not empty: the reason said (of a
  // whole message, all of it).
  std::string to, route, from, fault = {};
};

const std::string kTitle = "Test";

std::string Message(const Form& f) {
  if (f.field == Field::kWhole) return f.value;
  std::string to = f.field == Field::kTo ? f.value : "DK5XY";
  std::string from =
      f.field == Field::kFrom ? f.value : "dl9zz@mail.example.net";
  return "To: " + to + "\r\nFrom: " + from + "\r\nSubject: " + kTitle +
         "\r\n\r\nbody\r\n/EX\r\n";
}

const std::string kOrdinary =
    "To: DL1ABC\r\nFrom: dk5xy@mail.example.net\r\nSubject: behind\r\n\r\n"
    "next\r\n/EX\r\n";
const bbs::Message kOrdinaryStored = {'P',     "DL1ABC", "",
                                      "dk5xy", "behind", {"", "next"}};

const Form kForms[] = {
    // The addressee.
    {Field::kTo, "dk5xy", "DK5XY", "", "dl9zz"},
    {Field::kTo, " dk5xy", "DK5XY", "", "dl9zz"},  // two blanks
    {Field::kTo, "dk5xy ", "DK5XY", "", "dl9zz"},  // a trailing blank
    {Field::kTo, "\t dk5xy \t", "DK5XY", "", "dl9zz"},
    {Field::kTo, "dk5x-1", "DK5X-1", "", "dl9zz"},  // an SSID
    {Field::kTo, "DK5XY @ DB0XYZ", "DK5XY", "DB0XYZ", "dl9zz"},
    {Field::kTo, "DK5XY@ DB0XYZ", "DK5XY", "DB0XYZ", "dl9zz"},
    {Field::kTo, "dk5xy  @DB0XYZ.#BAY.DEU.EU", "DK5XY", "DB0XYZ.#BAY.DEU.EU",
     "dl9zz"},
    {Field::kTo, "dk5xy@db0xyz.ampr.org", "DK5XY", "db0xyz.ampr.org", "dl9zz"},
    {Field::kTo, "Klaus <dk5xy@db0xyz>", "DK5XY", "db0xyz", "dl9zz"},
    {Field::kTo, "\"Muster, Klaus\" <dk5xy>", "DK5XY", "", "dl9zz"},
    {Field::kTo, "Klaus < dk5xy @ db0xyz >", "DK5XY", "db0xyz", "dl9zz"},
    {Field::kTo, "abcdef\r", "ABCDEF", "", "dl9zz"},  // CR CR LF
    {Field::kTo,
     "dk\x1a"
     "5xy",
     "DK5XY", "", "dl9zz"},  // a stray Ctrl-Z
    {Field::kTo, "dk5xy (Klaus)", "", "", "",
     "\"dk5xy (Klaus)\" the BBS cannot take (more than one word)"},
    {Field::kTo, "dk5xy db0xyz", "", "", "",
     "\"dk5xy db0xyz\" the BBS cannot take (more than one word)"},
    {Field::kTo, "oe3abc-15", "", "", "",
     "\"oe3abc-15\" the BBS cannot take (more than 6 characters)"},
    {Field::kTo, "postmaster@db0xyz", "", "", "",
     "\"postmaster@db0xyz\" the BBS cannot take (more than 6 characters)"},
    {Field::kTo, "dk5xy@mail.example.net", "", "", "",
     "\"dk5xy@mail.example.net\" the BBS cannot take (a part of the route of "
     "more than 6 characters)"},
    {Field::kTo, "a<b", "", "", "", "\"a<b\" the BBS cannot take (a '<')"},
    {Field::kTo, "", "", "", "", "\"\" the BBS cannot take (empty)"},
    {Field::kTo, "  ", "", "", "", "\"\" the BBS cannot take (empty)"},
    {Field::kTo, "<>", "", "", "", "\"\" the BBS cannot take (empty)"},
    {Field::kTo, "\0"s, "", "", "", "\"\" the BBS cannot take (empty)"},
    {Field::kTo, "\r", "", "", "", "\"\" the BBS cannot take (empty)"},
    {Field::kTo, "\x1a", "", "", "", "\"\" the BBS cannot take (empty)"},
    // The sender.
    {Field::kFrom, "dl9zz@x", "DK5XY", "", "dl9zz"},
    {Field::kFrom, " dl9zz@x", "DK5XY", "", "dl9zz"},
    {Field::kFrom, "dl9zz @ x", "DK5XY", "", "dl9zz"},
    {Field::kFrom, "OE3ABC @ OE3XSR.#OE3.AUT.EU", "DK5XY", "", "OE3ABC"},
    {Field::kFrom, "Hans Muster <dl9zz@mail.example.net>", "DK5XY", "",
     "dl9zz"},
    {Field::kFrom, "\"Last, First\" <dl9zz@x>", "DK5XY", "", "dl9zz"},
    {Field::kFrom, "dl9zz@x (Hans Muster)", "DK5XY", "", "dl9zz"},
    {Field::kFrom, "dl9z-5@x", "DK5XY", "", "dl9z-5"},
    {Field::kFrom, "ECHO @ DB0XYZ", "DK5XY", "", "ECHO"},
    {Field::kFrom, "dl9zz (Hans)", "", "", "",
     "sender \"dl9zz (Hans)\" the BBS cannot take (more than one word)"},
    {Field::kFrom, "oe3abc-5@x", "", "", "",
     "sender \"oe3abc-5\" the BBS cannot take (more than 6 characters)"},
    {Field::kFrom, "", "", "", "", "sender \"\" the BBS cannot take (empty)"},
    {Field::kFrom, "<>", "", "", "", "sender \"\" the BBS cannot take (empty)"},
    {Field::kFrom, "\r", "", "", "", "sender \"\" the BBS cannot take (empty)"},
    {Field::kFrom, "\0@x"s, "", "", "",
     "sender \"\" the BBS cannot take (empty)"},
    // The station call, in MYCALL mode.
    {Field::kMycall, "MYSTN", "DK5XY", "", "MYSTN"},
    {Field::kMycall, "DB0XYZ", "DK5XY", "", "DB0XYZ"},
    {Field::kMycall, "", "DK5XY", "", "dl9zz"},  // the From: line's
    {Field::kMycall, "A\n/EX", "", "", "",
     "MYCALL \"A\\x0a/EX\" cannot be taken by the BBS as sender: a control "
     "character"},
    {Field::kMycall, "DB0XYZ\r\n/EX\r\nTo: victim", "", "", "",
     "MYCALL \"DB0XYZ\\x0d\\x0a/EX\\x0d\\x0aTo: victim\" cannot be taken by "
     "the BBS as sender: a control character"},
    {Field::kMycall, "DB0 XY", "", "", "",
     "MYCALL \"DB0 XY\" cannot be taken by the BBS as sender: more than one "
     "word"},
    {Field::kMycall, "DB0XYZ-1", "", "", "",
     "MYCALL \"DB0XYZ-1\" cannot be taken by the BBS as sender: more than 6 "
     "characters"},
    // Mail for nobody: no "To:" line above "Subject:", as an operator
    // mending a set-aside message may write it. Stored, it would be for
    // "(NULL)", whom nobody reads. A missing "From:" still reaches its
    // reader.
    {Field::kWhole,
     "Subject: Test\r\nTo: DK5XY\r\nFrom: dl9zz@x\r\n\r\nbody\r\n/EX\r\n", "",
     "", "", "message without To: line"},
    {Field::kWhole, "From: dl9zz@x\r\nSubject: Test\r\n\r\nbody\r\n/EX\r\n", "",
     "", "", "message without To: line"},
    {Field::kWhole, "Subject: Test\r\n\r\nbody\r\n/EX\r\n", "", "", "",
     "message without To: line"},
    {Field::kWhole, "To: DK5XY\r\nSubject: Test\r\n\r\nbody\r\n/EX\r\n",
     "DK5XY", "", "(null)"},
    // A reply of rebound, when a control line names ECHO.IN.
    {Field::kWhole,
     "To:  dk5xy\r\nFrom: ECHO @ DB0XYZ\r\nSubject: Test\r\n"
     "Auto-Submitted: auto-replied\r\n\r\nResponse\r\n\r\nbody\r\n/EX\r\n",
     "DK5XY", "", "ECHO"},
};

std::string Escaped(const std::string& s) { return testing::PrintToString(s); }

TEST(HeaderFormsTest, EachIsStoredAsMeantOrSetAside) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(Escaped(f.value));
    ScratchDir dir;
    dir.MakeDir("bbs");
    dir.MakeDir("drive/pktspool");
    bool mycall = f.field == Field::kMycall;
    dir.Write("bbs/BBSPOST.DAT", mycall ? "A.OUT,MYCALL\r\n" : "A.OUT\r\n");
    const std::string mail = Message(f) + kOrdinary;
    dir.Write("bbs/A.OUT", mail);
    RunResult r = RunProgram(BBSPOST_PATH, dir.Path("bbs"),
                             {{"DOSDRIVE", dir.Path("drive")},
                              {"MYCALL", mycall ? f.value : "MYSTN"}});
    std::string spool = dir.Read("drive/pktspool/mail.in").value_or("");
    if (!f.fault.empty()) {
      EXPECT_EQ(r.status, 3);
      if (mycall) {
        // No fault of the message: all of it waits for MYCALL mended.
        EXPECT_EQ(r.err, "bbspost: A.OUT: " + f.fault +
                             "; unconverted mail kept in the file\n");
        EXPECT_EQ(dir.Read("bbs/A.OUT"), mail);
        EXPECT_EQ(spool, "");
        continue;
      }
      const std::string reason =
          f.field == Field::kWhole
              ? f.fault
              : "message whose " +
                    (f.field == Field::kTo ? "addressee " + f.fault : f.fault);
      EXPECT_EQ(r.err, "bbspost: A.OUT: " + reason + " set aside in A.BAD\n");
      EXPECT_EQ(dir.Read("bbs/A.BAD"),
                "X-Set-Aside: " + reason + "\r\n" + Message(f));
      EXPECT_EQ(bbs::Import(spool), std::vector<bbs::Message>{kOrdinaryStored});
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
    std::vector<bbs::Pass> passes = bbs::ReadAll(spool);
    ASSERT_EQ(passes.size(), 2u) << Escaped(spool);
    for (const bbs::Pass& p : passes) {
      EXPECT_EQ(p.outcome, bbs::Outcome::kStored) << p.why;
    }
    const bbs::Message& m = passes[0].message;
    EXPECT_EQ(m.to, f.to);
    EXPECT_EQ(m.route, f.route);
    EXPECT_EQ(m.from, f.from);
    EXPECT_EQ(m.title, kTitle);
    bbs::Message behind = kOrdinaryStored;
    if (mycall && !f.value.empty()) behind.from = f.value;
    EXPECT_EQ(passes[1].message, behind);
  }
  std::printf("header forms: %zu forms, each stored as meant or set aside\n",
              std::size(kForms));
}

// A MYCALL that is no call makes no entry of any message: all of them
// wait for it mended, untouched, also those that would be set aside.
TEST(HeaderFormsTest, NoCallLeavesEveryMessageUntouched) {
  const std::string kNoCall = "DB0 XY";
  const std::string messages[] = {
      "To: DK5XY\r\nFrom: dl9zz@x\r\n\r\nno subject\r\n/EX\r\n",
      "Subject: Test\r\nTo: DK5XY\r\n\r\nbody\r\n/EX\r\n",
      "To: postmaster\r\nSubject: Test\r\n\r\nbody\r\n/EX\r\n",
      "From: dl9zz@x\r\n\r\nno subject, no end line",
  };
  for (const std::string& first : messages) {
    SCOPED_TRACE(Escaped(first));
    ScratchDir dir;
    dir.MakeDir("bbs");
    dir.MakeDir("drive/pktspool");
    dir.Write("bbs/BBSPOST.DAT", "A.OUT,MYCALL\r\n");
    const std::string mail =
        first.ends_with("\n") ? first + kOrdinary : first;  // a last one
    dir.Write("bbs/A.OUT", mail);
    RunResult r =
        RunProgram(BBSPOST_PATH, dir.Path("bbs"),
                   {{"DOSDRIVE", dir.Path("drive")}, {"MYCALL", kNoCall}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "bbspost: A.OUT: MYCALL \"DB0 XY\" cannot be taken by the BBS "
              "as sender: more than one word; unconverted mail kept in the "
              "file\n");
    EXPECT_EQ(dir.List("bbs"),
              (std::vector<std::string>{"A.OUT", "BBSPOST.DAT"}));
    EXPECT_EQ(dir.Read("bbs/A.OUT"), mail);
    EXPECT_EQ(dir.Read("drive/pktspool/mail.in").value_or(""), "");
  }
}

}  // namespace
