#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/os_error.h"

namespace kiv {
namespace {

TEST(OsErrorText, StrerrorTextThenTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
  // A code the C library does not know still yields a text with the code.
  EXPECT_EQ(os_error_text(123456), "Unknown error 123456 (os error 123456)");
}

TEST(Env, SnapshotOfTheProcessEnvironmentIsIndependentOfLaterChanges) {
  ASSERT_EQ(setenv("KIV_ENV_TEST", "a=b=c", 1), 0);
  Env env = Env::from_process();
  ASSERT_EQ(setenv("KIV_ENV_TEST", "changed", 1), 0);
  // Everything after the first "=" is the value.
  EXPECT_EQ(env.get("KIV_ENV_TEST"), "a=b=c");
  EXPECT_EQ(env.get("PATH"), std::getenv("PATH"));
  EXPECT_EQ(env.get("KIV_ENV_TEST_UNSET"), std::nullopt);
  unsetenv("KIV_ENV_TEST");

  env.set("EMPTY", "");
  EXPECT_EQ(env.get("EMPTY"), "");  // set but empty is not the same as unset
  env.unset("EMPTY");
  EXPECT_EQ(env.get("EMPTY"), std::nullopt);
}

}  // namespace
}  // namespace kiv
