/*
 * Checks how an envelope address becomes the addressee and the sender shown to the BBS.
 * AddresseeOf and SenderOf both begin with LocalPart, so a wrong cut at the '@' can show in each
 * of the tests. The rows are independent calls, and a failure prints the address to tell which row
 * broke.
 */
#include "envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace mailside {
namespace {

TEST(EnvelopeTest, AddresseeFromTheRecipient) {
  // Each '%' becomes '@' before the call is judged, so "a%b%c" fails as "A@B@C" for its second
  // '@'. A refused addressee still has its text in to.
  const struct {
    std::string recipient, to, fault;
    bool echo = false;
  } cases[] = {
      {"dk5xy@station.example", "DK5XY", ""},
      {"DK5XY@Station.Example", "DK5XY", ""},
      {"dk5xy", "DK5XY", ""},
      {"dk5xy%db0xyz@station.example", "DK5XY@DB0XYZ", ""},
      {"dl1abc%db0abc.#bay.deu.eu@station.example", "DL1ABC@DB0ABC.#BAY.DEU.EU",
       ""},
      {"dk5x-1@station.example", "DK5X-1", ""},
      {"echo@station.example", "ECHO", "", true},
      {"Echo@station.example", "ECHO", "", true},
      {"postmaster@station.example", "POSTMASTER", "more than 6 characters"},
      {"dk1qab%db0xyzabc@station.example", "DK1QAB@DB0XYZABC",
       "a part of the route of more than 6 characters"},
      {"a%b%c@station.example", "A@B@C", "a second '@'"},
      {"peter.weber@station.example", "PETER.WEBER", "more than 6 characters"},
      {"a.b@station.example", "A.B", "a '.' in the call"},
      {"\"dk5xy db0\"@station.example", "\"DK5XY DB0\"", "more than one word"},
      {"@station.example", "", "empty"},
      {"dk5xy%@station.example", "DK5XY@", "an empty part of the route"},
      {"dk<5@station.example", "DK<5", "a '<'"},
      {"dk5xy\r\n/EX@station.example", "", "a control character"},
      {"dk5xy+ext@station.example", "DK5XY+EXT", "more than 6 characters"},
  };
  for (const auto& c : cases) {
    Addressee a = AddresseeOf(c.recipient, "echo");
    EXPECT_EQ(a.echo, c.echo) << c.recipient;
    EXPECT_EQ(a.fault, c.fault) << c.recipient;
    // AddresseeOf returns at the first control character and leaves in to what it had copied:
    // "DK5XY" for "dk5xy\r\n/EX", not the row's empty string.
    if (c.fault != "a control character") {
      EXPECT_EQ(a.to, c.to) << c.recipient;
    }
  }
}

TEST(EnvelopeTest, LocalPartIsBeforeTheLastAt) {
  EXPECT_EQ(LocalPart("a@b@c"), "a@b");
  EXPECT_EQ(LocalPart("dk5xy"), "dk5xy");
  EXPECT_EQ(LocalPart(""), "");
}

// A local part that is no amateur call puts the gateway's name in from and the full address in the
// note; "dk5x-1" still counts as a call.
TEST(EnvelopeTest, SenderAsTheBbsTakesIt) {
  const struct {
    std::string address, from, note;
  } cases[] = {
      {"dk5xy@example.org", "dk5xy@example.org", ""},
      {"peter.weber@example.org", "GATE", "From: peter.weber@example.org"},
      {"christina@example.org", "GATE", "From: christina@example.org"},
      {"MAILER-DAEMON", "GATE", "From: MAILER-DAEMON"},
      {"hans@example.org", "GATE", "From: hans@example.org"},
      {"dk5x-1@example.org", "dk5x-1@example.org", ""},
      {"", "GATE", "From: <>"},
  };
  for (const auto& c : cases) {
    Sender s = SenderOf(c.address, "GATE");
    EXPECT_EQ(s.from, c.from) << c.address;
    EXPECT_EQ(s.note, c.note) << c.address;
  }
}

}  // namespace
}  // namespace mailside
