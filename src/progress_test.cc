#include "progress.h"

#include <gtest/gtest.h>

#include <string>

#include "sim_disk.h"

namespace dos {
namespace {

Progress Sample() {
  Progress p;
  p.input = {1, 7, 1766200000, 123456789};
  p.from = 4096;
  p.output = {1, 9, 0, 0};
  p.length = 22;
  p.key = std::string("bbspost\n\\pktspool\\ONE.IN\nMYCALL \xe4\0x", 35);
  return p;
}

// Of a conversion that set mail aside, into a set-aside file.
Progress Told() {
  Progress p = Sample();
  p.told = "Too many body line\nrebound: ECHO.OUT: set aside\n";
  p.status = 4;
  p.aside = {1, 11, 1766200001, 5};
  p.aside_length = 77;
  return p;
}

TEST(ProgressTest, FormatsAndParsesBack) {
  std::string bytes = FormatProgress(Sample());
  EXPECT_EQ(ParseProgress(bytes), Sample());
  Progress empty;
  EXPECT_EQ(ParseProgress(FormatProgress(empty)), empty);
  EXPECT_EQ(ParseProgress(FormatProgress(Told())), Told());
  // Nothing told: no line for it, as records always read.
  EXPECT_EQ(bytes.find("told"), std::string::npos);
}

// A key as long as a value from outside makes it (a call sign of 100 KB)
// is kept by a digest, so that the record stays small; others as they are.
TEST(ProgressTest, RecordKeyIsSmallWhateverTheValue) {
  const std::string short_key = "rebound\nMYCALL DB0XYZ";
  EXPECT_EQ(RecordKey(short_key), short_key);
  const std::string call(100 * 1024, 'X');
  std::string key = RecordKey("rebound\nMYCALL " + call);
  EXPECT_EQ(key.substr(0, 15), "rebound\ndigest ");
  EXPECT_NE(key, RecordKey("rebound\nMYCALL " + call + "Y"));
  EXPECT_EQ(key, RecordKey("rebound\nMYCALL " + call));
  Progress p = Sample();
  p.key = key;
  EXPECT_LT(FormatProgress(p).size(), 1024u);
  EXPECT_LT(RecordKey(std::string(200 * 1024, 'k')).size(), 128u);
}

// Anything but a whole record of this version, as written, is none.
TEST(ProgressTest, RefusesWhatIsNotAWholeRecord) {
  const std::string good = FormatProgress(Sample());
  auto changed = [&](std::string_view from, std::string_view to) {
    std::string bytes = good;
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),     // cut short
      good.substr(0, good.find("check")),  // no check line
      good + "more\n",                     // something behind it
      changed("record 1", "record 2"),     // another version
      changed("from 4096", "from 4097"),   // a number changed
      changed("from 4096", "from 04096"),  // not as written
      changed("from 4096", "from -1"),     //
      changed("length 22", "length 18446744073709551616"),  // too large
      changed("input 1 7", "input 1 7 8"),                  // a field too many
      changed("626273", "626274"),                          // a byte of the key
      changed("626273", "62627"),                           // half a byte
      changed("\n", "\r\n"),                                // DOS line ends
  };
  for (const std::string& bytes : cases) {
    EXPECT_FALSE(ParseProgress(bytes)) << bytes;
  }
  const std::string told = FormatProgress(Told());
  auto cut = [&](std::string_view line) {
    std::string bytes = told;
    std::size_t at = bytes.find(line);
    bytes.erase(at, bytes.find('\n', at) + 1 - at);
    return bytes;
  };
  for (const std::string& bytes :
       {cut("told "), cut("status "), cut("aside-length ")}) {
    EXPECT_FALSE(ParseProgress(bytes)) << bytes;
  }
}

TEST(ProgressTest, WrittenWholeThroughATemporaryName) {
  SimDisk disk;
  disk.MakeDirs("/d");
  UseDisk(&disk);
  EXPECT_EQ(WriteProgress("/d/r", "/d/r.new", Sample()), 0);
  Progress p;
  EXPECT_EQ(ReadProgress("/d/r", p), 0);
  EXPECT_EQ(p, Sample());
  EXPECT_EQ(ReadProgress("/d/none", p), ENOENT);
  disk.WriteFile("/d/bad", "bbspost progress record 1\n");
  EXPECT_EQ(ReadProgress("/d/bad", p), EBADMSG);
  UseDisk(nullptr);
  EXPECT_FALSE(disk.ReadFile("/d/r.new"));
}

}  // namespace
}  // namespace dos
