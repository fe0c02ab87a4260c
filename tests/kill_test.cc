// Sudden kills, end to end: each program is killed with SIGKILL in a run
// over a few thousand messages, then run to completion. Every message
// must then stand in the output exactly once, whole and in order, and
// nothing the kill left beside the inputs may stay behind. A third of the
// kills come at random moments, a third once the run is seen inside a
// conversion (a work file beside an input) and a third once it is seen
// holding the BBS's lock (for rebound, which takes none, at random
// moments too), so that a busy machine, which stretches the runs, does not
// move the kills out of the work.
//
// The moments come from a seeded generator; KILL_SEED sets the seed, and
// each run prints it so that a failure can be tried again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mail_check.h"
#include "station.h"

namespace {

using Clock = std::chrono::steady_clock;
using mail_check::Upto;

constexpr int kKills = 50;
constexpr int kMessages = 3000;
// The longest a clean run may take; slower builds (sanitizers) get fewer
// messages, so that the kills stay within a few seconds.
constexpr auto kLongestRun = std::chrono::milliseconds(150);

unsigned Seed() {
  const char* seed = std::getenv("KILL_SEED");
  return seed && *seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10))
                       : 20261220u;
}

// How long a clean run of plan takes: the shortest of a few, as other work
// on the machine makes some longer.
std::chrono::microseconds TimeOfRun(const Plan& plan) {
  auto shortest = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    Station s;
    plan.Lay(s);
    Clock::time_point start = Clock::now();
    s.Run(plan.program);
    shortest = std::min(shortest,
                        std::chrono::duration_cast<std::chrono::microseconds>(
                            Clock::now() - start));
  }
  return shortest;
}

struct Figures {
  int kills = 0;
  int interrupted = 0;  // kills that came before the run had ended
  // Of those, seen from outside: a work file left (inside a conversion),
  // and the BBS's lock left in the spool directory (while holding it).
  int in_conversion = 0;
  int under_lock = 0;
  int lost = 0;
  int doubled = 0;
  int partial = 0;
  int halves = 0;  // half entries that a kill left, for the next run to drop
  int temporaries = 0;  // hidden files that a kill left beside the inputs
  int stale = 0;        // hidden files left after the completing run
};

// Whether a lock of the BBS's stands in the spool directory: the run
// holds it (no BBS takes one here).
bool HoldsALock(const Station& s) {
  const std::vector<std::string> names = s.dir().List("drive/pktspool");
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.ends_with(".lck");
  });
}

// What a kill may leave of an input, under its own name or a hidden one:
// all of it, or the rest behind its last converted message.
void ExpectInputSound(const Station& s, const Source& source) {
  for (const std::string& path :
       {source.path, source.Beside(".work"), source.Beside(".kept")}) {
    std::optional<std::string> bytes = s.dir().Read(path);
    EXPECT_TRUE(!bytes || *bytes == source.Bytes() ||
                (!source.rest.empty() && *bytes == source.rest))
        << path << " changed";
  }
}

// Counts the n messages of name (a source, or the message it sets aside)
// that a killed and completed station lost or holds twice; after and final
// are the orders of its entries in the outputs right after the kill and at
// the end.
void Account(const std::string& name, int n, const std::vector<int>& after,
             const std::vector<int>& final, Figures& f) {
  std::vector<int> seen(static_cast<std::size_t>(n));
  for (int i : final) ++seen[static_cast<std::size_t>(i)];
  for (int count : seen) {
    f.lost += count == 0;
    f.doubled += count > 1;
  }
  // What the killed run wrote, in order, and then the rest once.
  EXPECT_EQ(after, Upto(static_cast<int>(after.size()))) << name;
  EXPECT_EQ(final, Upto(n)) << name;
}

// The messages in the inputs of plan, those behind a stop included.
int Count(const Plan& plan) {
  std::size_t n = 0;
  for (const Source& source : plan.sources) {
    n += mail_check::Split(source.Bytes()).whole.size();
  }
  return static_cast<int>(n);
}

void KillRuns(const std::string& what, const Plan& plan) {
  SCOPED_TRACE(what);
  unsigned seed = Seed();
  Reference ref(plan);
  auto run_time = TimeOfRun(plan);
  std::mt19937 rng(seed);
  // Up to a little past the end of a clean run.
  std::uniform_int_distribution<std::int64_t> moment(
      0, run_time.count() * 11 / 10);
  Figures f;
  for (; f.kills < kKills && !testing::Test::HasFailure(); ++f.kills) {
    std::chrono::microseconds delay(moment(rng));
    SCOPED_TRACE("kill " + std::to_string(f.kills) + " after " +
                 std::to_string(delay.count()) + " us, seed " +
                 std::to_string(seed));
    Station s;
    plan.Lay(s);
    std::optional<std::chrono::microseconds> at = delay;
    std::function<bool()> when;
    if (f.kills % 3 == 1) {
      when = [&s, &plan] {
        return std::any_of(plan.sources.begin(), plan.sources.end(),
                           [&s](const Source& source) {
                             return s.dir().Exists(source.Beside(".work"));
                           });
      };
    } else if (f.kills % 3 == 2 && plan.program == Program::kBbspost) {
      when = [&s] { return HoldsALock(s); };
    }
    if (when) at.reset();
    RunResult r = s.Run(plan.program, {}, at, "bbs", when);
    f.interrupted += r.status == 128 + SIGKILL;
    f.in_conversion += std::any_of(
        plan.sources.begin(), plan.sources.end(), [&s](const Source& source) {
          return s.dir().Exists(source.Beside(".work"));
        });
    f.under_lock += HoldsALock(s);
    mail_check::Ledger::Tally after = ref.ledger.Count(plan.Outputs(s));
    f.halves += after.partial;
    for (const Source& source : plan.sources) ExpectInputSound(s, source);
    f.temporaries += static_cast<int>(HiddenFiles(s, plan).size());
    bool queued = false;
    for (const Source& source : plan.sources) {
      queued = queued || s.dir().Exists(source.path) ||
               s.dir().Exists(source.Beside(".work"));
    }
    RunResult done = s.Run(plan.program);
    if (plan.program == Program::kRebound && !queued) {
      // The killed run had answered the queue to its end.
      EXPECT_EQ(done.status, 2);
      EXPECT_EQ(done.out + done.err, "");
    } else {
      // Of what it set aside, only the run that settles it says.
      EXPECT_EQ(done.status, plan.status);
      EXPECT_TRUE(done.out + done.err == plan.err ||
                  done.out + done.err == plan.ErrAfterAside())
          << done.out + done.err;
    }
    f.stale += static_cast<int>(HiddenFiles(s, plan).size());
    mail_check::Ledger::Tally final = ref.ledger.Count(plan.Outputs(s));
    f.partial += final.partial;
    for (const Source& source : plan.sources) {
      Account(source.name, static_cast<int>(source.messages.size()),
              after.order[source.name], final.order[source.name], f);
      Account(source.AsideName(), static_cast<int>(source.asides.size()),
              after.order[source.AsideName()], final.order[source.AsideName()],
              f);
      EXPECT_TRUE(
          s.dir().Read(source.path) ==
          (source.rest.empty() ? std::nullopt : std::optional(source.rest)))
          << source.path;
    }
    // Byte for byte what a run without a kill writes.
    EXPECT_TRUE(plan.Outputs(s) == ref.bytes);
  }
  std::printf(
      "sudden kill, %s: seed %u, %d messages, run %lld us, %d kills (%d "
      "during the run, %d inside a conversion, %d holding the BBS's lock), "
      "%d lost, %d doubled, %d partial (%d half entries left by a kill and "
      "dropped, %d hidden files left by a kill, %d stale after the next "
      "run)\n",
      what.c_str(), seed, Count(plan), static_cast<long long>(run_time.count()),
      f.kills, f.interrupted, f.in_conversion, f.under_lock, f.lost, f.doubled,
      f.partial, f.halves, f.temporaries, f.stale);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.doubled, 0);
  EXPECT_EQ(f.partial, 0);
  EXPECT_EQ(f.stale, 0);
  EXPECT_GT(f.interrupted, kKills / 4);
  // The kills land where they matter, not only before or after the work.
  EXPECT_GE(f.in_conversion, kKills / 4);
  if (plan.program == Program::kBbspost) {
    EXPECT_GE(f.under_lock, kKills / 10);
  }
}

// n messages in all, over the sources of make(n), scaled down when a clean
// run takes longer than kLongestRun.
Plan Scaled(Plan (*make)(int)) {
  Plan plan = make(kMessages);
  auto run_time = TimeOfRun(plan);
  if (run_time <= kLongestRun) return plan;
  return make(static_cast<int>(kMessages * kLongestRun / run_time));
}

// A body of 800 KB in lines of 20,000 bytes: an entry or reply that goes
// out in pieces.
std::string Large() {
  std::string body;
  for (int i = 0; i < 40; ++i)
    body += std::string(20000, 'a' + i % 26) + "\r\n";
  return body;
}

// Every 300th message a large one, so that kills come between the pieces
// of an entry too.
std::vector<std::string> Mail(std::string_view tag, int n) {
  std::mt19937 rng(static_cast<unsigned>(tag[0]));
  std::vector<std::string> mail = mail_check::Messages(tag, n, rng, 1500);
  for (int i = 150; i < n; i += 300) {
    mail[static_cast<std::size_t>(i)] = mail_check::Message(tag, i, Large());
  }
  return mail;
}

// Three files into two spool files, so that kills come in all of them.
// The second sets aside messages all along: 20 the BBS would drop, and one
// without "Subject:" line halfway. The third is named as its own set-aside
// file and stops at such a message, so that every run rewrites it to that
// rest, and kills come in both too.
Plan Spooling(int n) {
  Plan p;
  p.files["bbs/BBSPOST.DAT"] =
      "A.OUT,x,ONE.IN\r\nB.OUT,x,TWO.IN\r\nC.BAD,x,ONE.IN\r\n";
  p.sources = {{"A", "bbs/A.OUT", Mail("A", n / 3)},
               {"B", "bbs/B.OUT", Mail("B", n / 3)},
               {"C", "bbs/C.BAD", Mail("C", n - n / 3 - n / 3)}};
  std::vector<Source::Aside>& asides = p.sources[1].asides;
  const std::size_t b = p.sources[1].messages.size();
  for (std::size_t i = 0; i < 20; ++i) {
    asides.push_back({(2 * i + 1) * b / 40,
                      "To: postmaster@bbs\r\nFrom: f@x\r\nSubject: refused " +
                          std::to_string(i) + "\r\n\r\nbuy\r\n/EX\r\n"});
  }
  asides.insert(asides.begin() + 10,
                {b / 2, "To: T\r\nFrom: f@x\r\nno subject\r\n/EX\r\n"});
  p.sources[2].rest = "To: T\r\nFrom: f@x\r\n";
  p.outputs = {{"drive/pktspool/ONE.IN", {"A", "C"}},
               {"drive/pktspool/TWO.IN", {"B"}},
               {"bbs/B.BAD", {p.sources[1].AsideName()}}};
  p.status = 3;
  const std::string refused =
      "bbspost: B.OUT: message whose addressee \"postmaster@bbs\" the BBS "
      "cannot take (more than 6 characters) set aside in B.BAD\n";
  p.told = refused + refused + refused +
           "bbspost: B.OUT: 20 messages the BBS cannot take (addressee more "
           "than 6 characters: 20) set aside in B.BAD\n"
           "bbspost: B.OUT: message without Subject: line set aside in "
           "B.BAD\n";
  p.err = p.told +
          "bbspost: C.BAD: message without Subject: line: not set aside, as "
          "the file is its own set-aside file; unconverted mail kept in the "
          "file\n";
  return p;
}

// n empty lines.
std::string Empty(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "\r\n";
  return lines;
}

// Messages too long to answer all along the queue, set aside.
Plan Answering(int n) {
  Plan p;
  p.program = Program::kRebound;
  p.sources = {{"Q", "bbs/ECHO.OUT", Mail("Q", n)}};
  for (int i = 0; i < 10; ++i) {
    p.sources[0].asides.push_back(
        {static_cast<std::size_t>((2 * i + 1) * n / 20),
         "From: long" + std::to_string(i) + "@x\r\n" + Empty(1023) +
             "/EX\r\n"});
  }
  p.outputs = {{"bbs/ECHO.IN", {"Q"}},
               {"bbs/ECHO.BAD", {p.sources[0].AsideName()}}};
  p.status = 4;
  const std::string one =
      "rebound: ECHO.OUT: message of more than 1023 lines set aside in "
      "ECHO.BAD\n";
  p.told = p.err = "Too many body line\n" + one + one + one +
                   "rebound: ECHO.OUT: 10 messages of more than 1023 lines "
                   "set aside in ECHO.BAD\n";
  return p;
}

TEST(KillTest, Bbspost) { KillRuns("bbspost", Scaled(Spooling)); }

TEST(KillTest, Rebound) { KillRuns("rebound", Scaled(Answering)); }

// A kill in the middle of a write leaves the front of an entry (the system
// cuts the write short at a page boundary): the next run drops it before
// it writes, so it does not merge with the next entry into a broken one.
TEST(KillTest, HalfEntryOfAKilledRunIsDropped) {
  for (Plan plan : {Spooling(12), Answering(4)}) {
    plan.sources.resize(1);  // the first file only, to its end
    plan.sources[0].rest.clear();
    plan.sources[0].asides.clear();
    plan.outputs.resize(1);
    plan.outputs[0].sources.resize(1);
    plan.status = 0;
    plan.err.clear();
    Reference ref(plan);
    std::vector<std::string_view> entries =
        mail_check::Split(ref.bytes[0]).whole;
    ASSERT_EQ(entries.size(), 4u);
    const std::string whole = std::string(entries[0]) + std::string(entries[1]);
    for (std::size_t half : {std::size_t{1}, std::size_t{2}, std::size_t{40},
                             entries[2].size() - 1}) {
      SCOPED_TRACE(std::string(entries[2].substr(0, half)));
      Station s;
      plan.Lay(s);
      s.dir().Write(plan.outputs[0].path,
                    whole + std::string(entries[2].substr(0, half)));
      RunResult r = s.Run(plan.program);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_TRUE(s.dir().Read(plan.outputs[0].path) == whole + ref.bytes[0]);
    }
  }
}

}  // namespace
