#include "send_line.h"

#include <gtest/gtest.h>

#include <string>

namespace mailfile {
namespace {

TEST(SendLineTest, AngleAddress) {
  const struct {
    std::string value, address;
  } cases[] = {
      {"Hans Muster <dl9zz@mail.example.net>", "dl9zz@mail.example.net"},
      {"\"Last, First\" <dl9zz@x>", "dl9zz@x"},
      {"Klaus <dk5xy@db0xyz>", "dk5xy@db0xyz"},
      {"<dk5xy>", "dk5xy"},
      {"\"a <b>\" <c@d>", "c@d"},  // the last pair
      {"dl9zz@x (Hans Muster)", "dl9zz@x (Hans Muster)"},
      {"dk5xy", "dk5xy"},
      {"Name <unclosed", "Name <unclosed"},
      {"a> b", "a> b"},
      {"<>", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AngleAddress(c.value), c.address) << c.value;
  }
}

TEST(SendLineTest, Addressee) {
  const struct {
    std::string to, fault;
  } cases[] = {
      {"dk5xy", ""},
      {"DK5XY", ""},
      {"a", ""},
      {"dk5x-1", ""},  // the SSID counts within the 6
      {"(null)", ""},
      {"dk5xy@db0xyz", ""},
      {"dk5xy@db0xyz.ampr.org", ""},
      {"dk5xy@DB0XYZ.#BAY.DEU.EU", ""},
      {"dk5xy@" + std::string(6, 'a') + "." + std::string(6, 'b') + "." +
           std::string(6, 'c') + "." + std::string(6, 'd') + ".eee",
       ""},  // 31 characters
      {"", "empty"},
      {"@db0xyz", "empty"},
      {"postmaster", "more than 6 characters"},
      {"oe3abc-5", "more than 6 characters"},
      {"a.b", "a '.' in the call"},
      {"dk5xy db0xyz", "more than one word"},
      {"Klaus\tdk5xy", "more than one word"},
      {"dk5xy@mail.example.net",
       "a part of the route of more than 6 characters"},
      {"dk5xy@db0xyz.", "an empty part of the route"},
      {"dk5xy@.db0xyz", "an empty part of the route"},
      {"dk5xy@a..b", "an empty part of the route"},
      {"dk5xy@", "an empty part of the route"},
      {"dk5xy@a@b", "a second '@'"},
      {"dk5xy@" + std::string(6, 'a') + "." + std::string(6, 'b') + "." +
           std::string(6, 'c') + "." + std::string(6, 'd') + ".eeee",
       "a route of more than 31 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddresseeFault(c.to), c.fault) << c.to;
  }
}

TEST(SendLineTest, Sender) {
  const struct {
    std::string from, fault;
  } cases[] = {
      {"dl9zz", ""},
      {"MYSTN", ""},
      {"db0xyz", ""},
      {"(null)", ""},
      {"", "empty"},
      {"oe3abc-5", "more than 6 characters"},
      {"newsletter", "more than 6 characters"},
      {"Hans Muster <dl9zz", "more than one word"},
      {"a b", "more than one word"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SenderFault(c.from), c.fault) << c.from;
  }
}

}  // namespace
}  // namespace mailfile
