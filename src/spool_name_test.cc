/*
 * Checks that a missing name and an empty one both give the default file.
 */
#include "spool_name.h"

#include <gtest/gtest.h>

namespace {

TEST(SpoolNameTest, InTheSpoolDirectoryMailInWhenNoneIsNamed) {
  EXPECT_EQ(SpoolName(std::nullopt), "\\pktspool\\mail.in");
  EXPECT_EQ(SpoolName(""), "\\pktspool\\mail.in");
  EXPECT_EQ(SpoolName("SYSTEM.IN"), "\\pktspool\\SYSTEM.IN");
}

}  // namespace
