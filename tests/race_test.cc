// The mail software and the programs at work at the same time: a writer
// appends messages to an input while the program runs again and again, a
// third of its runs killed: at a random moment, or once seen inside a
// conversion (its work file there). After one more run every
// message must stand once, whole and in order, in the output.
//
// Two writers: one writes each message at once (open, one write, close);
// the other writes it as its lines arrive, in three writes with pauses,
// holding the file open between them. Each writer with a lease and
// without one: a lease is granted only to the file's owner, so without it
// the programs run as another user than the writer, or, where the tests
// cannot do that, through a seam of their rigs that refuses the lease.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mail_writer.h"
#include "numbered.h"
#include "station.h"

namespace {

enum class Writer { kWhole, kInParts };

int Messages(Writer w) { return w == Writer::kWhole ? 3000 : 1000; }

// Every 10th message refused, when a writer's mail is partly refused.
constexpr int kRefuseEvery = 10;

bool Refused(int i, bool refusing) {
  return refusing && i % kRefuseEvery == kRefuseEvery - 1;
}

// The mail software, with short pauses between its messages.
pid_t StartWriter(const std::string& path, Writer w, unsigned seed,
                  bool refusing) {
  return StartMailWriter(path, Messages(w), std::chrono::microseconds(300),
                         seed, w == Writer::kInParts,
                         refusing ? kRefuseEvery : 0);
}

struct Figures {
  int runs = 0;
  int killed = 0;
  int killed_working = 0;  // killed inside a conversion: a work file left
  int complaints = 0;      // runs, not killed, that failed or said something
  int left = 0;  // runs, not killed, that left the work file for the next
};

// Runs program until the writer is done, then once more, once input and
// work, the claimed input's hidden name, are at rest.
Figures RunAlongside(const Station& s, Program program, pid_t writer,
                     const std::string& input, const std::string& work,
                     unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> third(0, 2), half(0, 1);
  std::uniform_int_distribution<long> moment(0, 3000);
  const int aside_status = program == Program::kRebound ? 4 : 3;
  // rebound finds no queue when the runs before took all of it; a run that
  // set messages aside says so, and nothing else.
  auto fine = [program, aside_status](const RunResult& r) {
    if (r.err.empty()) {
      return r.status == 0 || (program == Program::kRebound && r.status == 2);
    }
    std::string_view err = r.err;
    for (std::size_t end; !err.empty(); err.remove_prefix(end + 1)) {
      end = err.find('\n');
      std::string_view line = err.substr(0, end);
      if (line != "Too many body line" &&
          line.find(" set aside in ") == std::string_view::npos) {
        return false;
      }
    }
    return r.status == aside_status;
  };
  Figures f;
  for (;;) {
    int wstatus = 0;
    pid_t done = ::waitpid(writer, &wstatus, WNOHANG);
    if (done == writer) {
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
      break;
    }
    // Half of the kills at a random moment, the others once the run is
    // seen inside a conversion, which may come later than those moments.
    std::optional<std::chrono::microseconds> kill;
    std::function<bool()> at_work;
    if (third(rng) == 0) {
      if (half(rng) == 0) {
        kill = std::chrono::microseconds(moment(rng));
      } else {
        at_work = [&s, &work] { return s.dir().Exists(work); };
      }
    }
    RunResult r = s.Run(program, {}, kill, "bbs", at_work);
    ++f.runs;
    if (r.status == 128 + SIGKILL) {
      ++f.killed;
      f.killed_working += s.dir().Exists(work);
      continue;
    }
    f.left += s.dir().Exists(work);
    if (!fine(r)) {
      ++f.complaints;
      ADD_FAILURE() << "run " << f.runs << ": status " << r.status << ": "
                    << r.err;
    }
  }
  SetBack(s, input);
  SetBack(s, work);
  RunResult last = s.Run(program);
  EXPECT_TRUE(fine(last)) << last.status << ": " << last.err;
  return f;
}

// Each message of the output traced back to the one it answers.
struct Tally {
  int entries = 0;
  int lost = 0;
  int torn = 0;  // entries that are no message's, and a partial one
  int doubled = 0;
  bool in_order = true;
};

// The messages of n that are refused (refused) or not, in the output; a
// refused one behind the line of why, aside_reason.
Tally Count(std::string_view output, int n, std::string (*expected)(int),
            bool refusing, bool refused, const std::string& aside_reason) {
  std::map<std::string, int, std::less<>> index;
  int of_them = 0;
  for (int i = 0; i < n; ++i) {
    if (Refused(i, refusing) != refused) continue;
    index[refused ? aside_reason + RefusedMessage(i) : expected(i)] = of_them++;
  }
  n = of_them;
  mail_check::Entries e = mail_check::Split(output);
  Tally t;
  t.entries = static_cast<int>(e.whole.size());
  t.torn = e.tail.empty() ? 0 : 1;
  std::vector<int> seen(static_cast<std::size_t>(n));
  int last = -1;
  for (std::string_view entry : e.whole) {
    auto it = index.find(entry);
    if (it == index.end()) {
      ++t.torn;
      continue;
    }
    if (seen[static_cast<std::size_t>(it->second)]++ > 0) ++t.doubled;
    if (it->second <= last) t.in_order = false;
    last = std::max(last, it->second);
  }
  t.lost = static_cast<int>(std::count(seen.begin(), seen.end(), 0));
  return t;
}

struct Case {
  Program program;
  Writer writer;
  bool lease;
  bool refusing = false;  // part of the mail is set aside
};

std::string Name(const Case& c) {
  return std::string(c.program == Program::kBbspost ? "Bbspost" : "Rebound") +
         (c.writer == Writer::kWhole ? "_WholeMessages" : "_InThreeParts") +
         (c.lease ? "_Lease" : "_NoLease") + (c.refusing ? "_PartRefused" : "");
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

class RaceTest : public testing::TestWithParam<Case> {};

TEST_P(RaceTest, EveryMessageOnceWholeAndInOrder) {
  const Case c = GetParam();
  Station s;
  if (!c.lease) s.RefuseLeases();
  const bool bbspost = c.program == Program::kBbspost;
  const auto [input, work, output, aside, converted] =
      LayRaceStation(s, c.program);
  const unsigned seed = 20261220u;
  const int n = Messages(c.writer);
  pid_t writer = StartWriter(s.dir().Path(input), c.writer, seed, c.refusing);
  Figures f = RunAlongside(s, c.program, writer, input, work, seed);
  // Each message once, in the output or, when refused, set aside.
  for (bool refused : {false, true}) {
    if (refused && !c.refusing) continue;
    std::string got = s.dir().Read(refused ? aside : output).value_or("");
    Tally t =
        Count(got, n, converted, c.refusing, refused,
              bbspost ? "X-Set-Aside: message whose addressee "
                        "\"postmaster@bbs\" the BBS cannot take (more "
                        "than 6 characters)\r\n"
                      : "X-Set-Aside: message of more than 1023 lines\r\n");
    std::printf(
        "%s, %s, %s%s: %d messages, %d runs (%d killed, %d of them inside a "
        "conversion; %d left the work file for the next), %d %s: %d lost, %d "
        "torn, %d doubled, %s\n",
        bbspost ? "bbspost" : "rebound",
        c.writer == Writer::kWhole ? "whole messages" : "in three parts",
        c.lease ? "lease" : "no lease", c.refusing ? ", a tenth refused" : "",
        n, f.runs, f.killed, f.killed_working, f.left, t.entries,
        refused ? "set aside" : "entries", t.lost, t.torn, t.doubled,
        t.in_order ? "in order" : "out of order");
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.torn, 0);
    EXPECT_EQ(t.doubled, 0);
    EXPECT_TRUE(t.in_order);
  }
  EXPECT_EQ(f.complaints, 0);
  // Nothing is left beside the input: no work file, record or rest.
  std::vector<std::string> left = {bbspost ? "BBSPOST.DAT" : "ECHO.IN"};
  if (c.refusing) left.push_back(bbspost ? "A.BAD" : "ECHO.BAD");
  std::sort(left.begin(), left.end());
  std::vector<std::string> listed = s.dir().List("bbs");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, left);
  EXPECT_GT(f.killed, 0);
  EXPECT_GT(f.killed_working, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, RaceTest,
                         testing::ValuesIn(std::vector<Case>{
                             {Program::kBbspost, Writer::kWhole, true},
                             {Program::kBbspost, Writer::kWhole, false},
                             {Program::kBbspost, Writer::kInParts, true},
                             {Program::kBbspost, Writer::kInParts, false},
                             {Program::kRebound, Writer::kWhole, true},
                             {Program::kRebound, Writer::kWhole, false},
                             {Program::kRebound, Writer::kInParts, true},
                             {Program::kRebound, Writer::kInParts, false},
                             {Program::kBbspost, Writer::kWhole, true, true},
                             {Program::kBbspost, Writer::kInParts, false, true},
                             {Program::kRebound, Writer::kWhole, true, true},
                             {Program::kRebound, Writer::kInParts, false, true},
                         }),
                         [](const testing::TestParamInfo<Case>& info) {
                           return Name(info.param);
                         });

// Runs at once: cron starts a run while the last one is still at work, an
// operator runs one by hand beside the timer's, two stations' control
// files name the same input. The runs of a wave start together, the next
// wave once they have all ended; with a writer the waves go on until it
// is done. Then one more run of each program in each station, and every
// message must stand once, whole and in order, nothing left beside the
// inputs.
struct AtOnce {
  std::vector<Program> programs;  // a wave's runs take them in turn
  int runs = 0;                   // in a wave
  bool writer = false;            // mail appended meanwhile
  bool kills = false;             // a third of the runs killed
  bool two_stations = false;      // bbs and bbs2 name the same input
};

std::string Name(const AtOnce& c) {
  std::string name;
  for (Program p : c.programs) {
    name += p == Program::kBbspost ? "Bbspost" : "Rebound";
  }
  name += '_';
  name += std::to_string(c.runs);
  name += "AtOnce";
  if (c.two_stations) name += "_TwoStations";
  if (c.writer) name += "_Writer";
  if (c.kills) name += "_Kills";
  return name;
}

void PrintTo(const AtOnce& c, std::ostream* os) { *os << Name(c); }

// What the runs of one program share, and where.
struct Queue {
  Program program;
  std::string input, output;
  std::string (*entry)(int);
};

// Trials of each case; AT_ONCE_TRIALS sets more, for the figures.
int Trials() {
  const char* n = std::getenv("AT_ONCE_TRIALS");
  return n && *n ? std::atoi(n) : 1;
}

struct Wrong {
  int trials = 0, wrong = 0, doubled = 0, lost = 0, torn = 0, runs = 0,
      killed = 0;
};

class AtOnceTest : public testing::TestWithParam<AtOnce> {};

TEST_P(AtOnceTest, EveryMessageOnceWholeAndInOrder) {
  const AtOnce c = GetParam();
  const int n = 3000;
  std::vector<Queue> queues;
  for (Program p : c.programs) {
    if (p == Program::kBbspost) {
      queues.push_back({p, c.two_stations ? "drive/in/A.OUT" : "bbs/A.OUT",
                        "drive/pktspool/MAIL.IN", RaceEntry});
    } else {
      queues.push_back({p, "bbs/ECHO.OUT", "bbs/ECHO.IN", RaceReply});
    }
  }
  const std::vector<std::string> stations =
      c.two_stations ? std::vector<std::string>{"bbs", "bbs2"}
                     : std::vector<std::string>{"bbs"};
  std::mt19937 rng(20261220u);
  std::uniform_int_distribution<int> third(0, 2);
  std::uniform_int_distribution<long> moment(0, c.writer ? 15000 : 10000);
  Wrong w;
  for (int trial = 0; trial < Trials(); ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ++w.trials;
    Station s;
    if (c.two_stations) s.dir().MakeDir("drive/in");
    for (const std::string& st : stations) {
      s.dir().Write(st + "/BBSPOST.DAT", c.two_stations
                                             ? "\\in\\A.OUT,x,MAIL.IN\r\n"
                                             : "A.OUT,x,MAIL.IN\r\n");
    }
    std::vector<pid_t> writers;
    for (const Queue& q : queues) {
      if (c.writer) {
        writers.push_back(StartWriter(s.dir().Path(q.input), Writer::kWhole,
                                      static_cast<unsigned>(rng()), false));
      }
    }
    // Without a writer the mail is there before a wave: all of it, or,
    // with kills, a part before each of ten waves, so that kills come in
    // the conversions of several.
    const int parts = c.writer ? 0 : c.kills ? 10 : 1;
    int wave_no = 0;
    // A run that gets a spool file's turn from a killed one leaves its
    // mail for the next run, which finishes the killed conversion first.
    auto waits = [&c](const RunResult& r) {
      constexpr std::string_view kWaits =
          ": waits for an unfinished conversion into spool file ";
      return c.kills && r.status == 3 && r.err.starts_with("bbspost: ") &&
             r.err.find(kWaits) != std::string::npos &&
             r.err.find('\n') == r.err.size() - 1;
    };
    auto fine = [&waits](const Queue& q, const RunResult& r) {
      return r.out.empty() &&
             ((r.err.empty() &&
               (r.status == 0 ||
                (q.program == Program::kRebound && r.status == 2))) ||
              waits(r));
    };
    for (bool more = true; more; ++wave_no) {
      if (wave_no < parts) {
        std::string part;
        for (int i = wave_no * n / parts; i < (wave_no + 1) * n / parts; ++i) {
          part += RaceMessage(i);
        }
        for (const Queue& q : queues) {
          std::ofstream(s.dir().Path(q.input), std::ios::app) << part;
        }
      }
      std::vector<RunResult> results(static_cast<std::size_t>(c.runs));
      std::vector<const Queue*> of(results.size());
      std::vector<std::thread> wave;
      for (int i = 0; i < c.runs; ++i) {
        std::optional<std::chrono::microseconds> kill;
        // Without a writer a kill for each, at moments up to past the
        // conversion's end; runs that find the input at work end before
        // most of them.
        if (c.kills && (!c.writer || third(rng) == 0)) {
          kill = std::chrono::microseconds(moment(rng));
        }
        const Queue& q = queues[static_cast<std::size_t>(i) % queues.size()];
        const std::string& st =
            stations[static_cast<std::size_t>(i / queues.size()) %
                     stations.size()];
        of[static_cast<std::size_t>(i)] = &q;
        wave.emplace_back(
            [&s, &q, &st, kill, &r = results[static_cast<std::size_t>(i)]] {
              r = s.Run(q.program, {}, kill, st);
            });
      }
      for (std::thread& t : wave) t.join();
      for (std::size_t i = 0; i < results.size(); ++i) {
        ++w.runs;
        if (results[i].status == 128 + SIGKILL) {
          ++w.killed;
        } else {
          EXPECT_TRUE(fine(*of[i], results[i]))
              << results[i].status << ": " << results[i].err;
        }
      }
      more = wave_no + 1 < parts;
      for (pid_t& writer : writers) {
        int wstatus = 0;
        if (writer > 0 && ::waitpid(writer, &wstatus, WNOHANG) == writer) {
          EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
          writer = 0;
        }
        more = more || writer > 0;
      }
    }
    for (const Queue& q : queues) {
      for (const std::string& st : stations) {
        if (q.program == Program::kRebound && st != "bbs") continue;
        RunResult last = s.Run(q.program, {}, {}, st);
        EXPECT_TRUE(fine(q, last)) << last.status << ": " << last.err;
      }
    }
    bool wrong = false;
    for (const Queue& q : queues) {
      Tally t = Count(s.dir().Read(q.output).value_or(""), n, q.entry, false,
                      false, "");
      w.doubled += t.doubled;
      w.lost += t.lost;
      w.torn += t.torn;
      wrong = wrong || t.doubled > 0 || t.lost > 0 || t.torn > 0 || !t.in_order;
    }
    w.wrong += wrong;
    // Nothing left beside the inputs, nor in the spool directory.
    bool bbspost = false, rebound = false;
    for (const Queue& q : queues) {
      bbspost = bbspost || q.program == Program::kBbspost;
      rebound = rebound || q.program == Program::kRebound;
    }
    for (const std::string& st : stations) {
      std::vector<std::string> want;
      if (st == "bbs" && rebound) want.push_back("ECHO.IN");
      want.push_back("BBSPOST.DAT");
      std::sort(want.begin(), want.end());
      EXPECT_EQ(s.dir().List(st), want);
    }
    if (c.two_stations) {
      EXPECT_EQ(s.dir().List("drive/in"), std::vector<std::string>{});
    }
    EXPECT_EQ(s.dir().List("drive/pktspool"),
              bbspost ? std::vector<std::string>{"MAIL.IN"}
                      : std::vector<std::string>{});
  }
  std::printf(
      "%s: %d trials of %d messages a queue, %d runs (%d killed): %d trials "
      "wrong, %d doubled, %d lost, %d torn\n",
      Name(c).c_str(), w.trials, n, w.runs, w.killed, w.wrong, w.doubled,
      w.lost, w.torn);
  EXPECT_EQ(w.wrong, 0);
  if (c.kills) {
    EXPECT_GT(w.killed, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AtOnceTest,
    testing::ValuesIn(std::vector<AtOnce>{
        {{Program::kBbspost}, 4, false, false, false},
        {{Program::kRebound}, 4, false, false, false},
        {{Program::kBbspost}, 4, true, false, false},
        {{Program::kRebound}, 4, true, false, false},
        {{Program::kBbspost}, 8, false, true, false},
        {{Program::kRebound}, 2, true, true, false},
        {{Program::kBbspost, Program::kRebound}, 6, true, true, false},
        {{Program::kBbspost}, 4, true, true, true},
    }),
    [](const testing::TestParamInfo<AtOnce>& info) {
      return Name(info.param);
    });

// The same without a race, for each way a file may end while its last
// message is being written: the message waits, without a word, while the
// file is fresh; once its time is set back beyond the settle time, the run
// does what a run with a lease does at once.
TEST(AtRestTest, UnfinishedLastMessageWaitsUntilTheFileIsAtRest) {
  const std::string whole = RaceMessage(1);
  const std::vector<std::string> tails = {
      whole.substr(0, whole.size() - 5),  // no end line
      whole.substr(0, whole.size() - 2),  // an end line without line end
      whole.substr(0, whole.size() - 3),  // "/E"
      whole.substr(0, 20),                // in the header
      "\r",                               // a line only begun
  };
  for (Program program : {Program::kBbspost, Program::kRebound}) {
    for (const std::string& tail : tails) {
      SCOPED_TRACE(
          (program == Program::kBbspost ? "bbspost, tail " : "rebound, tail ") +
          tail);
      Station with_lease, s;
      s.RefuseLeases();
      RaceFiles files;
      for (const Station* t : {&with_lease, &s}) {
        files = LayRaceStation(*t, program);
        t->dir().Write(files.input, RaceMessage(0) + tail);
      }
      RunResult want = with_lease.Run(program);
      RunResult r = s.Run(program);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(s.dir().Read(files.output), files.converted(0));
      EXPECT_TRUE(s.dir().Exists(files.work));

      SetBack(s, files.work);
      r = s.Run(program);
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.err, want.err);
      EXPECT_EQ(s.dir().Read(files.output),
                with_lease.dir().Read(files.output));
      EXPECT_EQ(s.dir().List("bbs"), with_lease.dir().List("bbs"));
    }
  }
}

}  // namespace
