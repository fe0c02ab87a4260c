// Fault injection, end to end: both programs run with writes failing at
// every entry boundary and inside entries (a file size limit, like a full
// disk), and with opens failing (a limit on open files). Each fault run is
// followed by a run without the fault; together they must write every
// message exactly once, whole and in order.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mail_check.h"
#include "station.h"

namespace {

using mail_check::Join;
using mail_check::Upto;

// What became of an input in a run.
enum class Held {
  kSettled,     // it holds exactly its unconverted mail, or is gone
  kInWorkFile,  // kept whole under its work name, with its record
};

struct Progress {
  std::size_t done = 0;     // messages written out
  bool aside_done = false;  // its message to set aside set aside
  Held held = Held::kSettled;
};

// Checks the input of source with done of its messages written out, and
// its message to set aside set aside or not: settled, or kept whole in its
// work file for the next run.
Held ExpectInput(const Station& s, const Source& source, std::size_t done,
                 bool aside_done) {
  std::optional<std::string> input = s.dir().Read(source.path);
  std::optional<std::string> work = s.dir().Read(source.Beside(".work"));
  bool record = s.dir().Exists(source.Beside(".record"));
  EXPECT_FALSE(s.dir().Exists(source.Beside(".rest"))) << source.path;
  EXPECT_FALSE(s.dir().Exists(source.Beside(".kept"))) << source.path;
  if (work) {
    EXPECT_FALSE(input) << source.path << " put back while its work file stays";
    EXPECT_TRUE(*work == source.Bytes()) << source.path << " work file";
    EXPECT_TRUE(record) << source.path << " work file without record";
    return Held::kInWorkFile;
  }
  EXPECT_FALSE(record) << source.path << " record without work file";
  std::string left = source.Left(done, aside_done);
  if (left.empty()) {
    EXPECT_FALSE(input) << source.path << " should be gone";
  } else {
    EXPECT_TRUE(input == left) << source.path;
  }
  return Held::kSettled;
}

// What a run has done with each source, after checking that the entries
// are whole and in order, that each stands once, and that each input is
// in one of the states above.
std::map<std::string, Progress> ExpectProgress(const Plan& plan,
                                               const Reference& ref,
                                               const Station& s) {
  mail_check::Ledger::Tally t = ref.ledger.Count(plan.Outputs(s));
  EXPECT_EQ(t.partial, 0);
  for (const Output& output : plan.outputs) {
    int before =
        static_cast<int>(mail_check::Split(output.before).whole.size());
    EXPECT_EQ(t.order[output.path + " before"], Upto(before)) << output.path;
  }
  std::map<std::string, Progress> progress;
  for (const Source& source : plan.sources) {
    const std::vector<int>& order = t.order[source.name];
    std::size_t k = order.size();
    EXPECT_EQ(order, Upto(static_cast<int>(k))) << source.name;
    const std::vector<int>& aside = t.order[source.AsideName()];
    EXPECT_LE(aside.size(), source.asides.size()) << source.name;
    bool aside_done = !aside.empty();
    // Converting goes on behind it only once it is set aside.
    if (!source.asides.empty()) {
      EXPECT_TRUE(aside_done || k <= source.asides[0].at) << source.name;
    }
    progress[source.name] = {k, aside_done,
                             ExpectInput(s, source, k, aside_done)};
  }
  return progress;
}

// Every message written out exactly once, every input settled and
// nothing hidden left beside them.
void ExpectAllDone(const Plan& plan, const Reference& ref, const Station& s) {
  std::map<std::string, Progress> progress = ExpectProgress(plan, ref, s);
  for (const Source& source : plan.sources) {
    EXPECT_EQ(progress[source.name].done, source.messages.size())
        << source.name;
    EXPECT_EQ(progress[source.name].aside_done, !source.asides.empty())
        << source.name;
  }
  EXPECT_EQ(HiddenFiles(s, plan), std::vector<std::string>{});
}

// The points to try: every boundary of an entry in the reference output,
// the byte behind it, the middle of the entry behind it and its last byte.
std::set<std::uint64_t> LimitPoints(const Reference& ref) {
  std::set<std::uint64_t> points;
  std::set<std::uint64_t> bounds(ref.boundaries.begin(), ref.boundaries.end());
  for (auto it = bounds.begin(); it != bounds.end(); ++it) {
    points.insert(*it);
    auto next = std::next(it);
    if (next == bounds.end()) break;
    points.insert({*it + 1, *it + (*next - *it) / 2, *next - 1});
  }
  return points;
}

std::string Base(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

using Choice = std::set<std::string>;  // the lines that may stand in a place

// The lines, in order, that a run whose writes fail says about source:
// none when all of it was written out; that its output cannot be written,
// when its unconverted rest went back under its name; when not even that
// rest could be written, that the mail stays in its work file and then
// that the output cannot be written.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

std::string OutputOf(const Plan& plan, const Source& source) {
  for (const Output& o : plan.outputs) {
    for (const std::string& from : o.sources) {
      if (from == source.name) return Base(o.path);
    }
  }
  return "";
}

// waits: an earlier source into the same spool file stays in its work
// file, so this one is not started, or its entries would come between.
std::vector<Choice> WriteFailedLines(const Plan& plan, const Source& source,
                                     const Progress& p, bool waits) {
  bool bbspost = plan.program == Program::kBbspost;
  std::string name = bbspost ? Base(source.path) : "ECHO.OUT";
  std::string output = OutputOf(plan, source);
  if (waits) {
    EXPECT_EQ(p.done, 0u) << source.path;
    return {{"bbspost: " + name +
             ": waits for an unfinished conversion into spool file "
             "\\pktspool\\" +
             output + "\n"}};
  }
  if (p.held == Held::kSettled && p.done == source.messages.size()) return {};
  bool aside = !source.asides.empty() && p.done == source.asides[0].at;
  if (aside && !p.aside_done && p.held == Held::kSettled) {
    // Its writing into the set-aside file failed: it stays with the rest.
    Choice failed;
    for (std::string err : {"No space left on device", "File too large"}) {
      failed.insert(
          "rebound: ECHO.OUT: message of more than 1023 lines: "
          "cannot set it aside in ECHO.BAD: " +
          err + "\n");
    }
    return {failed, {"Too many body line\n"}};
  }
  std::vector<Choice> lines;
  if (p.aside_done) {
    // Said before the work file is settled.
    for (const std::string& line : LinesOf(plan.told)) lines.push_back({line});
  }
  Choice failed, kept;
  for (std::string err : {"No space left on device", "File too large"}) {
    std::string line = bbspost ? "bbspost: " + name +
                                     ": cannot write spool file \\pktspool\\" +
                                     output + ": " + err
                               : "rebound: ECHO.IN: cannot write: " + err;
    bool told = bbspost && p.held == Held::kSettled;
    std::string tail = told ? "; unconverted mail kept in the file\n" : "\n";
    failed.insert(line + tail);
    // A limit below the progress record: it could not stand, so nothing
    // was written.
    failed.insert(std::string(bbspost ? "bbspost: " : "rebound: ") + name +
                  ": cannot write progress record ." + Lower(name) +
                  ".record: " + err + tail);
    kept.insert(std::string(bbspost ? "bbspost: " : "rebound: ") + name +
                (bbspost ? ": cannot keep the unconverted rest: "
                         : ": cannot keep the unanswered rest: ") +
                err + "; the mail stays in ." + Lower(name) +
                ".work for the next run\n");
  }
  if (p.held == Held::kInWorkFile) lines.push_back(kept);
  lines.push_back(failed);
  return lines;
}

// What a run whose writes failed said, against what became of each source.
void ExpectWriteFailedLines(const Plan& plan,
                            const std::map<std::string, Progress>& progress,
                            const std::string& err) {
  std::vector<std::string> lines = LinesOf(err);
  std::size_t at = 0;
  std::set<std::string> unfinished;  // outputs of sources in work files
  for (const Source& source : plan.sources) {
    const Progress& p = progress.at(source.name);
    bool waits = unfinished.contains(OutputOf(plan, source));
    if (p.held == Held::kInWorkFile) unfinished.insert(OutputOf(plan, source));
    for (const Choice& choice : WriteFailedLines(plan, source, p, waits)) {
      if (at == lines.size()) {
        ADD_FAILURE() << "missing a line about " << source.path << " in\n"
                      << err;
        return;
      }
      EXPECT_TRUE(choice.contains(lines[at])) << lines[at];
      ++at;
    }
  }
  EXPECT_EQ(at, lines.size()) << err;
}

// Whether the run was ended by the check of UndefinedBehaviorSanitizer
// that virtual calls reach an object of the right type: it probes memory
// through a pipe of its own, and with no descriptor left for that it takes
// every object for a bad one.
bool SanitizerOutOfFiles(const RunResult& r) {
#if defined(__SANITIZE_ADDRESS__)
  return r.status == 1 &&
         r.err.find(
             "note: object has invalid vptr\n<memory cannot be "
             "printed>\n") != std::string::npos;
#else
  (void)r;
  return false;
#endif
}

struct Tried {
  int points = 0;   // limits tried
  int faults = 0;   // runs that met the fault
  int in_work = 0;  // inputs kept in their work files for the next run
};

// A fault run under limits, its check, and the run that completes it.
void TryFault(const Plan& plan, const Reference& ref, const Limits& limits,
              bool full_disk, Tried& tried) {
  Station s;
  plan.Lay(s);
  RunResult r = s.Run(plan.program, limits);
  ++tried.points;
  EXPECT_EQ(r.out, "");
  if (!full_disk && SanitizerOutOfFiles(r)) {
    // Ended as by a crash: only the completing run is checked.
    ++tried.faults;
  } else if (r.status == plan.status && r.err == plan.err) {
    ExpectAllDone(plan, ref, s);
  } else {
    ++tried.faults;
    // Never killed by the limit: a write past it fails like any other.
    EXPECT_TRUE(r.status == 2 || r.status == 3 || r.status == plan.status)
        << r.status;
    std::map<std::string, Progress> progress = ExpectProgress(plan, ref, s);
    for (const auto& [name, p] : progress) {
      tried.in_work += p.held == Held::kInWorkFile;
    }
    if (full_disk) {
      ExpectWriteFailedLines(plan, progress, r.err);
    } else {
      for (const std::string& line : LinesOf(r.err)) {
        // rebound's own line comes with one that a message could not be
        // set aside.
        EXPECT_TRUE(line.starts_with("bbspost: ") ||
                    line.starts_with("rebound: ") || line == plan.err ||
                    line.starts_with("Too many body line"))
            << line;
      }
    }
  }
  // With its queue answered to the end, rebound finds none.
  bool queued = s.dir().Exists(plan.sources[0].path) ||
                s.dir().Exists(plan.sources[0].Beside(".work"));
  // Of what the fault run set aside and settled, the next says nothing.
  mail_check::Ledger::Tally t = ref.ledger.Count(plan.Outputs(s));
  bool told = false;
  for (const Source& source : plan.sources) {
    told = told || (!t.order[source.AsideName()].empty() &&
                    !s.dir().Exists(source.Beside(".work")));
  }
  RunResult done = s.Run(plan.program);
  if (plan.program == Program::kRebound && !queued) {
    EXPECT_EQ(done.status, 2);
    EXPECT_EQ(done.out + done.err, "");
  } else if (told) {
    EXPECT_EQ(done.status, plan.ErrAfterAside().empty() ? 0 : plan.status);
    EXPECT_EQ(done.out + done.err, plan.ErrAfterAside());
  } else {
    EXPECT_EQ(done.status, plan.status);
    EXPECT_EQ(done.out + done.err, plan.err);
  }
  ExpectAllDone(plan, ref, s);
}

Tried FullDiskSweep(const std::string& what, const Plan& plan) {
  SCOPED_TRACE(what);
  Reference ref(plan);
  Tried tried;
  for (std::uint64_t limit : LimitPoints(ref)) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    TryFault(plan, ref, {{RLIMIT_FSIZE, limit}}, true, tried);
    if (testing::Test::HasFailure()) break;  // one case is enough to read
  }
  std::printf(
      "full disk, %s: %d fault points, %d met, %d inputs kept in their work "
      "files\n",
      what.c_str(), tried.points, tried.faults, tried.in_work);
  EXPECT_LT(tried.faults, tried.points);
  return tried;
}

// Whether the program gets as far as its main under limits: the dynamic
// loader needs a file descriptor of its own.
bool Loads(Program program, const Limits& limits) {
  Station s;
  RunResult r = s.Run(program, limits);
  return !(r.status == 127 &&
           r.err.find("error while loading shared") != std::string::npos);
}

void OpenFilesSweep(const std::string& what, const Plan& plan) {
  SCOPED_TRACE(what);
  Reference ref(plan);
  Tried tried;
  for (std::uint64_t limit = 3; limit <= 10; ++limit) {
    SCOPED_TRACE("open file limit " + std::to_string(limit));
    if (!Loads(plan.program, {{RLIMIT_NOFILE, limit}})) continue;
    TryFault(plan, ref, {{RLIMIT_NOFILE, limit}}, false, tried);
    if (testing::Test::HasFailure()) break;
  }
  std::printf("open files, %s: %d limits, %d met\n", what.c_str(), tried.points,
              tried.faults);
  EXPECT_GT(tried.faults, 0);
}

// An old entry of the spool file or old reply in ECHO.IN: larger than the
// input, so that a limit behind it leaves room to rewrite the input.
std::string OldEntry(const std::string& first, std::size_t size) {
  return first + "\r\n" + std::string(size, 'o') + "\r\n/EX\r\n";
}

// Messages of tag, with bodies of up to max_body bytes, from a fixed seed.
std::vector<std::string> Mail(std::string_view tag, int n,
                              std::size_t max_body) {
  std::mt19937 rng(static_cast<unsigned>(tag[0]) * 7919u + n);
  return mail_check::Messages(tag, n, rng, max_body);
}

const std::string kSpool = "drive/pktspool/";

Plan OneFile() {
  Plan p;
  p.files["bbs/BBSPOST.DAT"] = "A.OUT\r\n";
  p.sources = {{"A", "bbs/A.OUT", Mail("A", 12, 3000)}};
  p.outputs = {{kSpool + "mail.in", {"A"}}};
  return p;
}

// A file named as its own set-aside file cannot set its last message
// aside: the conversion stops there and keeps it.
Plan OneFileStopping() {
  Plan p = OneFile();
  p.files["bbs/BBSPOST.DAT"] = "A.BAD\r\n";
  p.sources[0].path = "bbs/A.BAD";
  p.sources[0].rest = "To: T\r\nFrom: f@x\r\n";
  p.outputs[0].before = OldEntry("SP OLD < X", 40000);
  p.status = 3;
  p.err =
      "bbspost: A.BAD: message without Subject: line: not set aside, as the "
      "file is its own set-aside file; unconverted mail kept in the file\n";
  return p;
}

Plan ThreeFiles() {
  Plan p;
  p.files["bbs/BBSPOST.DAT"] =
      "A.OUT,x,ONE.IN\r\nB.OUT,x,TWO.IN\r\nC.OUT,x,ONE.IN\r\n";
  p.sources = {{"A", "bbs/A.OUT", Mail("A", 5, 3000)},
               {"B", "bbs/B.OUT", Mail("B", 5, 3000)},
               {"C", "bbs/C.OUT", Mail("C", 5, 3000)}};
  p.outputs = {{kSpool + "ONE.IN", {"A", "C"}},
               {kSpool + "TWO.IN", {"B"}, OldEntry("SP OLD < X", 5000)}};
  return p;
}

std::string Lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "> " + std::to_string(i) + "\r\n";
  return lines;
}

Plan Queue() {
  Plan p;
  p.program = Program::kRebound;
  p.sources = {{"Q", "bbs/ECHO.OUT", Mail("Q", 12, 30000)}};
  p.outputs = {{"bbs/ECHO.IN", {"Q"}}};
  return p;
}

// A message too long to answer, set aside halfway. The set-aside file
// holds messages of earlier runs, so many that a limit can fall in the
// writing of it while the replies before it fit.
Plan QueueSettingAside() {
  Plan p = Queue();
  Source& q = p.sources[0];
  q.asides = {
      {q.messages.size() / 2, "From: long@x\r\n" + Lines(1023) + "/EX\r\n"}};
  p.outputs[0].before = OldEntry("To: x", 400000);
  std::size_t replies = Join(q.messages, 0, q.asides[0].at).size() + 2000;
  p.outputs.push_back({"bbs/ECHO.BAD",
                       {q.AsideName()},
                       OldEntry("From: old", 400000 + replies)});
  p.status = 4;
  p.told = p.err =
      "Too many body line\nrebound: ECHO.OUT: message of more than 1023 "
      "lines set aside in ECHO.BAD\n";
  return p;
}

// With nothing before them in the output, the entries leave no room to
// write the unconverted rest at most points, so those runs keep the input
// in its work file for the next run.
TEST(FaultTest, BbspostFullDiskOneFile) {
  EXPECT_GT(FullDiskSweep("bbspost, one file", OneFile()).in_work, 0);
}

TEST(FaultTest, BbspostFullDiskBehindOldEntries) {
  EXPECT_EQ(FullDiskSweep("bbspost, behind old entries, incomplete message",
                          OneFileStopping())
                .in_work,
            0);
}

TEST(FaultTest, BbspostFullDiskThreeFiles) {
  EXPECT_GT(FullDiskSweep("bbspost, three files, two spool files", ThreeFiles())
                .in_work,
            0);
}

TEST(FaultTest, ReboundFullDisk) {
  EXPECT_GT(FullDiskSweep("rebound", Queue()).in_work, 0);
}

TEST(FaultTest, ReboundFullDiskBehindOldReplies) {
  EXPECT_EQ(FullDiskSweep("rebound, behind old replies, a message set aside",
                          QueueSettingAside())
                .in_work,
            0);
}

TEST(FaultTest, BbspostOpenFilesRunOut) {
  OpenFilesSweep("bbspost, incomplete message", OneFileStopping());
}

TEST(FaultTest, BbspostOpenFilesRunOutThreeFiles) {
  OpenFilesSweep("bbspost, three files", ThreeFiles());
}

TEST(FaultTest, ReboundOpenFilesRunOut) {
  OpenFilesSweep("rebound, a message set aside", QueueSettingAside());
}

// Memory that runs out in the middle of a conversion (the rigs' seam: a
// read past a number of bytes fails as an allocation would, once or for
// good): status 1, what was converted before stands, the rest is kept,
// and the next run converts it once.
void MemorySweep(const std::string& what, const Plan& plan,
                 const std::string& said, const std::string& said_for_good) {
  SCOPED_TRACE(what);
  Reference ref(plan);
  std::size_t size = 0;
  for (const Source& source : plan.sources) size += source.Bytes().size();
  int points = 0, met = 0;
  for (bool for_good : {false, true}) {
    for (std::size_t at : {size / 4, size / 2, size * 3 / 4}) {
      SCOPED_TRACE("memory out " + std::string(for_good ? "from " : "after ") +
                   std::to_string(at) + " bytes");
      Station s;
      plan.Lay(s);
      RunResult r = s.RunRig(
          plan.program, {for_good ? "--memory-out-from" : "--memory-out-after",
                         std::to_string(at)});
      ++points;
      met += r.status == 1;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out + r.err, for_good ? said_for_good : said);
      RunResult done = s.Run(plan.program);
      EXPECT_EQ(done.status, plan.status);
      EXPECT_EQ(done.out + done.err, plan.err);
      ExpectAllDone(plan, ref, s);
    }
  }
  std::printf("memory exhausted, %s: %d points, %d met\n", what.c_str(), points,
              met);
}

TEST(FaultTest, BbspostMemoryRunsOut) {
  const std::string said =
      "Not enough Memory\nbbspost: A.OUT: not enough memory; unconverted "
      "mail kept in the file\n";
  MemorySweep("bbspost", OneFile(), said, "Not enough Memory\n");
}

// Also where the memory does not come back: rebound ended by an uncaught
// exception there (status 134).
TEST(FaultTest, ReboundMemoryRunsOut) {
  MemorySweep("rebound", Queue(), "Not enough memory\n", "Not enough memory\n");
}

}  // namespace
