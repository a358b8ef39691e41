/*
 * Checks that wrapping with %w keeps the cause, so kind and sentinel checks still match through
 * the wrapper, while %v leaves only text. The second test returns errors through Result, where a
 * caller must test has_value before reading the value or the error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace quenzo::core {
namespace {

const Error kDisabled = Error::Sentinel("user account is disabled", ErrorKind::kInvalid);

TEST(Error, WrapKeepsCauseKindAndIdentity) {
  Error base = NotFound("user %q not found", "bob");
  Error wrapped = Errorf("failed to save: %w", base);
  EXPECT_EQ(wrapped.Message(), "failed to save: user \"bob\" not found");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "user \"bob\" not found");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kConflict));

  // %v formats the message but does not keep the cause.
  Error flat = Errorf("failed: %v", base);
  EXPECT_EQ(flat.Cause(), nullptr);
  EXPECT_FALSE(flat.Is(ErrorKind::kNotFound));

  Error twice = Errorf("login: %w", Errorf("check: %w", kDisabled));
  EXPECT_TRUE(twice.Is(kDisabled));
  // Equality looks through both wraps as well, though the messages differ: twice reads "login:
  // check: user account is disabled".
  EXPECT_TRUE(twice == kDisabled);
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(Error("user account is disabled").Is(kDisabled));
  EXPECT_FALSE(Errorf("other: %w", Error("x")).Is(kDisabled));
}

TEST(Error, ResultCarriesErrors) {
  auto divide = [](int a, int b) -> Result<int> {
    if (b == 0) {
      return Fail(Invalid("division of %d by zero", a));
    }
    return a / b;
  };
  ASSERT_TRUE(divide(6, 3).has_value());
  EXPECT_EQ(*divide(6, 3), 2);
  auto bad = divide(1, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "division of 1 by zero");
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid));
  // The text after the colon is the system's wording for ENOENT, so this expectation depends on
  // the C library.
  EXPECT_EQ(SystemError("open /x", ENOENT).Message(), "open /x: No such file or directory");
}

}  // namespace
}  // namespace quenzo::core
