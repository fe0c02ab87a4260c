#include "aside_source.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"

namespace dos {
namespace {

const std::string kFront = "To: a@b\r\n";
const std::string kMessage = "\r\nSubject: s\r\n\r\nbody\r\n";  // no end line

// A message reads as the set-aside file holds it, its reason in front of
// its first line that is not empty and an end line behind it, whether its
// bytes are read again from the input or were kept from the caller.
TEST(AsideSourceTest, ReasonPutInAndEndLineBehindFromTheInputOrKept) {
  ScratchDir dir;
  dir.Write("in", kFront + kMessage);
  const std::string why = "message without To: line";
  const std::string reason = ReasonLine(why);
  const std::string filed = "\r\n" + reason + kMessage.substr(2) + "/EX\r\n";
  for (bool kept : {false, true}) {
    AsideSource source(dir.Path("in"));
    AsideMessage a;
    a.begin = kFront.size();
    a.end = a.begin + kMessage.size();
    a.why.one = why;
    a.closing = Closing(kMessage.back(), /*ended=*/false);
    if (kept) source.Keep(a, kMessage);
    ASSERT_EQ(a.size(), filed.size());
    std::string got(filed.size(), '\0');
    // In two reads, the second from inside the reason.
    ASSERT_EQ(source.Filed(a, 0, got.data(), 5), 0);
    ASSERT_EQ(source.Filed(a, 5, got.data() + 5, got.size() - 5), 0);
    EXPECT_EQ(got, filed) << kept;
    source.Forget();
  }
}

TEST(AsideSourceTest, AnInputThatEndsBeforeTheMessageIsAnError) {
  ScratchDir dir;
  dir.Write("in", kFront);
  AsideSource source(dir.Path("in"));
  char c;
  EXPECT_EQ(source.Read(&c, 1, kFront.size()), EIO);
  AsideSource none(dir.Path("none"));
  EXPECT_EQ(none.Open(), ENOENT);
}

}  // namespace
}  // namespace dos
