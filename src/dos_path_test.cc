#include "dos_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "forwarding_disk.h"
#include "scratch_dir.h"

namespace dos {
namespace {

class DosPathTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("DOSDRIVE");
    // Copied before setenv, which may invalidate the pointer from getenv. saved_ stays empty when
    // the variable was unset, so TearDown can tell that from an empty value.
    if (old) saved_ = old;
    setenv("DOSDRIVE", root_.path().c_str(), 1);
    root_.MakeDir("PKTSPOOL");
    // Three names that differ only in case; capitals sort first, so byte order is MAIL.IN,
    // Mail.In, mail.in.
    root_.Write("PKTSPOOL/Mail.In", "");
    root_.Write("PKTSPOOL/mail.in", "");
    root_.Write("PKTSPOOL/MAIL.IN", "");
    root_.Write("PKTSPOOL/Other", "");
  }
  void TearDown() override {
    if (saved_) {
      setenv("DOSDRIVE", saved_->c_str(), 1);
    } else {
      unsetenv("DOSDRIVE");
    }
  }
  ScratchDir root_;
  std::optional<std::string> saved_;
};

TEST_F(DosPathTest, NamesFromTheDriveRoot) {
  const std::string r = root_.path();
  const struct {
    std::string name, path;
  } cases[] = {
      {"\\pktspool\\mail.in", r + "/PKTSPOOL/mail.in"},  // exact wins
      {"\\pktspool\\MAIL.in", r + "/PKTSPOOL/MAIL.IN"},  // first in byte order
      {"/PktSpool/other", r + "/PKTSPOOL/Other"},
      {"C:\\pktspool\\new.in", r + "/PKTSPOOL/new.in"},  // created as written
      {"\\\\pktspool\\\\other", r + "/PKTSPOOL/Other"},
      {"\\none\\x", r + "/none/x"},
      {"\\pktspool\\..\\PKTSPOOL", r + "/PKTSPOOL/../PKTSPOOL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePath(c.name), c.path) << c.name;
  }
}

// Every file the name designates, the exact name first, then in byte
// order; none for a name of nothing there.
TEST_F(DosPathTest, EverySpellingOfAName) {
  ForgetListings();
  const std::string d = root_.path() + "/PKTSPOOL/";
  EXPECT_EQ(
      ResolveAll("\\pktspool\\mail.in"),
      (std::vector<std::string>{d + "mail.in", d + "MAIL.IN", d + "Mail.In"}));
  EXPECT_EQ(
      ResolveAll("\\PKTSPOOL\\MAIL.iN"),
      (std::vector<std::string>{d + "MAIL.IN", d + "Mail.In", d + "mail.in"}));
  EXPECT_EQ(ResolveAll("\\pktspool\\other"),
            std::vector<std::string>{d + "Other"});
  EXPECT_EQ(ResolveAll("\\pktspool\\none"), std::vector<std::string>{});
  EXPECT_EQ(ResolveAll(std::string_view("x\0y", 3)),
            std::vector<std::string>{});
}

// Counts the directory reads of the disk it wraps.
class CountingDisk final : public ForwardingDisk {
 public:
  using ForwardingDisk::ForwardingDisk;
  int List(const std::string& dir, std::vector<std::string>& names) override {
    ++lists;
    return ForwardingDisk::List(dir, names);
  }
  int lists = 0;
};

TEST_F(DosPathTest, EachDirectoryIsReadOncePerRun) {
  const std::string r = root_.path();
  CountingDisk disk(TheDisk());
  Disk* was = UseDisk(&disk);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(ResolvePath("\\pktspool\\n" + std::to_string(i)),
              r + "/PKTSPOOL/n" + std::to_string(i));
  }
  EXPECT_EQ(ResolvePath("\\pktspool\\OTHER"), r + "/PKTSPOOL/Other");
  // A name kept as written is found in any spelling once it is made.
  EXPECT_EQ(ResolvePath("\\pktspool\\New.In"), r + "/PKTSPOOL/New.In");
  root_.Write("PKTSPOOL/New.In", "");
  EXPECT_EQ(ResolvePath("\\pktspool\\NEW.IN"), r + "/PKTSPOOL/New.In");
  // One that is gone is passed over.
  std::filesystem::remove(root_.Path("PKTSPOOL/MAIL.IN"));
  // The listing read earlier still had MAIL.IN, and no new read is allowed; next in byte order is
  // Mail.In, ahead of mail.in.
  EXPECT_EQ(ResolvePath("\\pktspool\\MAIL.in"), r + "/PKTSPOOL/Mail.In");
  EXPECT_EQ(disk.lists, 2);  // the root, for "pktspool", and PKTSPOOL
  ForgetListings();
  EXPECT_EQ(ResolvePath("\\pktspool\\x"), r + "/PKTSPOOL/x");
  // The root and PKTSPOOL are each read once more: 2 + 2.
  EXPECT_EQ(disk.lists, 4);
  // disk is local to this test, so the former one must be back before it is destroyed.
  UseDisk(was);
}

TEST_F(DosPathTest, DriveRootDefaultsToSlash) {
  // The null pointer stands for unset; the cast gives both list elements one type, which auto
  // needs.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    if (value) {
      setenv("DOSDRIVE", value, 1);
    } else {
      unsetenv("DOSDRIVE");
    }
    EXPECT_EQ(DriveRoot(), "/");
    EXPECT_EQ(ResolvePath("\\tmp"), "/tmp");
  }
}

TEST_F(DosPathTest, RelativeNamesAndNul) {
  // Relative names are looked up in the current directory.
  EXPECT_EQ(ResolvePath("a:x"), "x");
  EXPECT_EQ(ResolvePath("dir\\x.out"), "dir/x.out");
  // The length is given because a plain literal would end at the NUL.
  EXPECT_EQ(ResolvePath(std::string("a\0b", 3)), std::nullopt);
}

}  // namespace
}  // namespace dos
