// The shipped Postfix table of the recipients bbsdeliver takes
// (examples/postfix/bbs_recipients, relay_recipient_maps) against the
// code's rule (AddresseeOf): Postfix must refuse at RCPT TO exactly the
// recipients that bbsdeliver would refuse later, with a bounce. Judged
// by Postfix's own postmap on the table as shipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "envelope.h"
#include "scratch_dir.h"

namespace {

constexpr char kDomain[] = "@station.example";

// The addresses the table holds, of those given: postmap -q - prints each
// key it finds, a tab and its value.
std::set<std::string> Found(const std::vector<std::string>& addresses) {
  ScratchDir dir;
  dir.Write("conf/main.cf", "");
  std::string keys;
  for (const std::string& a : addresses) keys += a + "\n";
  dir.Write("keys", keys);
  RunResult r = RunProgram(
      "/bin/sh", dir.path(), {}, {},
      {"-c",
       "exec /usr/sbin/postmap -c conf -q - regexp:" RECIPIENT_TABLE " <keys"});
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> found;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    found.insert(line.substr(0, line.rfind('\t')));
  }
  return found;
}

bool TakenByTheCode(const std::string& address) {
  mailside::Addressee a = mailside::AddresseeOf(address, "echo");
  return a.echo || a.fault.empty();
}

TEST(RecipientTableTest, RefusesWhatBbsdeliverRefuses) {
  const struct {
    std::string local;
    bool taken;
  } cases[] = {
      {"dk5xy", true},
      {"DK5XY", true},
      {"dk5x-1", true},
      {"hans", true},  // the BBS takes it as an addressee
      {"echo", true},
      {"Echo", true},
      {"dk5xy%db0xyz", true},
      {"dl1abc%db0abc.#bay.deu.eu", true},
      {"x%aaaaaa.bbbbbb.cccccc.dddddd.eee", true},  // a route of 31
      {"x%aaaaaa.bbbbbb.cccccc.dddddd.eeee", false},
      {" dk5xy ", true},
      {"dk5xy % db0xyz", true},
      {"d+x", true},
      {"postmaster", false},
      {"peter.weber", false},
      {"christina", false},
      {"dk5xy+ext", false},
      {"a.b", false},
      {"dk<5", false},
      {"", false},
      {"dk5xy%", false},
      {"a%b%c", false},
      {"a%b..c", false},
      {"dk1qab%db0xyzabc", false},
      {"dk 5xy", false},
      {"dk5xy\tx", false},
      {"dk\x01xy", false},
      {"dk\x7fxy", false},
      {"dk\xc3\xa4", true},
  };
  std::vector<std::string> addresses;
  for (const auto& c : cases) {
    EXPECT_EQ(TakenByTheCode(c.local + kDomain), c.taken) << c.local;
    addresses.push_back(c.local + kDomain);
  }
  // And many more, made of the bytes at the rule's edges.
  const std::vector<std::string> bytes = {
      "d", "K", "5",  "-", ".",        "%",    "@", "<",
      " ", "#", "\t", "+", "\xc3\xa4", "\x01", "e", "o"};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int i = 0; i < 4000; ++i) {
    std::string local;
    for (unsigned n = next() % 14; n > 0; --n) {
      local += bytes[next() % bytes.size()];
    }
    addresses.push_back(local + kDomain);
  }
  addresses.push_back(std::string("echo") + kDomain + ".other");
  addresses.push_back("dk5xy@other.example");
  std::set<std::string> found = Found(addresses);
  int taken = 0;
  for (const std::string& a : addresses) {
    bool code = a.ends_with(kDomain) && TakenByTheCode(a);
    taken += code;
    EXPECT_EQ(found.contains(a), code) << "\"" << a << "\"";
  }
  // Both sides of the rule were tried.
  EXPECT_GT(taken, 100);
  EXPECT_LT(taken, static_cast<int>(addresses.size()) - 100);
}

}  // namespace
