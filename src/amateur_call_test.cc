/*
 * Runs AmateurCallFault over a table of names and compares the exact text it returns, an empty one
 * standing for an accepted call. As only the first broken rule is told, the rows also fix the
 * order of the checks.
 */
#include "amateur_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailfile {
namespace {

// Every place that tells a call from a name judges by this table: the
// sender bbsdeliver shows by its call and the addressee echosend mails.
TEST(AmateurCallTest, CallsAndWhyOthersAreNone) {
  struct Case {
    std::string call, fault;
  };
  // The SSID counts towards the 6 characters: "dk5-12" just fits, while "oe3abc-5" has 8. In
  // "d5-1-2" the first '-' splits, which leaves "1-2" as the SSID.
  for (const Case& c : std::vector<Case>{
           {"dk5xy", ""},
           {"DL1ABC", ""},
           {"DB0XYZ", ""},
           {"oe3ab", ""},
           {"9a1aa", ""},
           {"dk5x-1", ""},
           {"db0x-1", ""},
           {"dk5-12", ""},
           {"", "empty"},
           {"dk 5xy", "more than one word"},
           {"dk5xy x", "more than one word"},
           {"dk5xyzz", "more than 6 characters"},
           {"oe3abc-5", "more than 6 characters"},
           {"peter.weber", "more than 6 characters"},
           {"christina", "more than 6 characters"},
           {"MAILER-DAEMON", "more than 6 characters"},
           {"hans", "no digit"},
           {"SYSOP", "no digit"},
           {"(null)", "no digit"},
           {"ab-12", "no digit"},
           {"(dk5x)", "a character other than a letter, a digit or '-'"},
           {"dk5@x", "a character other than a letter, a digit or '-'"},
           {"dk5.xy", "a character other than a letter, a digit or '-'"},
           {"dk5%xy", "a character other than a letter, a digit or '-'"},
           {"dk5\xc3\xa4", "a character other than a letter, a digit or '-'"},
           {"-dk5x", "a '-' in front"},
           {"dk5xy-", "no SSID behind the '-'"},
           {"dk-5xy", "an SSID other than digits"},
           {"d5-1-2", "an SSID other than digits"},
           {"123456", "no letter"},
           {"12-3", "no letter"},
       }) {
    // The name is printed with a mismatch, as the loop goes on to the other rows and the fault
    // text alone fits several of them.
    EXPECT_EQ(AmateurCallFault(c.call), c.fault) << c.call;
  }
}

}  // namespace
}  // namespace mailfile
