/*
 * Runs tables of inputs through AutomaticByHeader and AutomaticBySender, where an empty expected
 * text means that the input marks nothing. The reason is compared whole, so a change to its
 * wording or quoting fails here too.
 */
#include "automatic.h"

#include <gtest/gtest.h>

#include <string>

namespace mailfile {
namespace {

TEST(AutomaticTest, ByHeader) {
  // The keyword decides, but the reason quotes the value with its case and parameters kept. "NO (a
  // person wrote it)" is cut at the "(" and trimmed to "NO", which equals "no" without regard to
  // case.
  const struct {
    std::string line, why;
  } cases[] = {
      {"Auto-Submitted: auto-replied",
       "automatic message (Auto-Submitted: \"auto-replied\")"},
      {"auto-submitted: Auto-Generated; type=vacation",
       "automatic message (Auto-Submitted: \"Auto-Generated; type=vacation\")"},
      {"Auto-Submitted:", "automatic message (Auto-Submitted: \"\")"},
      {"Auto-Submitted: no", ""},
      {"Auto-Submitted: NO (a person wrote it)", ""},
      {"Precedence: bulk", "automatic message (Precedence: \"bulk\")"},
      {"PRECEDENCE: Junk", "automatic message (Precedence: \"Junk\")"},
      {"Precedence: list", "automatic message (Precedence: \"list\")"},
      {"Precedence: first-class", ""},
      {"Return-Path: <>", "automatic message (Return-Path: \"<>\")"},
      {"Return-Path: < >", "automatic message (Return-Path: \"< >\")"},
      {"Return-Path: <dk5xy@mail.example.net>", ""},
      {"Reply-To: <>", ""},
      {"Subject: Precedence: bulk", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutomaticByHeader(c.line), c.why) << c.line;
  }
}

TEST(AutomaticTest, BySender) {
  // The blank in front is trimmed before matching and left out of the quoted name, so " " and ""
  // both end as the empty name, which counts as automatic.
  const struct {
    std::string sender, why;
  } cases[] = {
      {" dk5xy", ""},
      {" MAILER-DAEMON", "automatic message (From: \"MAILER-DAEMON\")"},
      {" mailer-daemon", "automatic message (From: \"mailer-daemon\")"},
      {" postmaster", "automatic message (From: \"postmaster\")"},
      {" owner-hamnet", "automatic message (From: \"owner-hamnet\")"},
      {" hamnet-request", "automatic message (From: \"hamnet-request\")"},
      {" ", "automatic message (From: \"\")"},
      {"", "automatic message (From: \"\")"},
      {" requester", ""},
      {" owner", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutomaticBySender(c.sender), c.why) << c.sender;
  }
}

}  // namespace
}  // namespace mailfile
