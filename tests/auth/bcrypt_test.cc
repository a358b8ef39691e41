/*
 * Checks bcrypt hashing and verification from both sides: CheckPassword against published hashes,
 * and HashPassword by feeding its results back into CheckPassword. Passwords that bcrypt would cut
 * short must be refused both when hashing and when checking, with a distinct error for length and
 * for a NUL byte. Stored hashes of another scheme or a broken form must fail IsBcryptHash and
 * CheckPassword alike. The tests share no state and can run in any order.
 */
#include "auth/bcrypt.h"

#include <crypt.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quenzo::auth {
namespace {

struct Vector {
  std::string password;
  std::string hash;
};

// Published "$2a$" test vectors of the bcrypt reference implementations.
TEST(BcryptTest, PublishedVectorsMatch) {
  // Each hash is 60 characters: 7 for version and cost, 22 of salt, 31 of digest. Costs 5 and 6
  // mean 32 and 64 rounds, which keeps the checks quick. The empty password and the byte 0xa3,
  // negative where char is signed, are the edge cases.
  const Vector vectors[] = {
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
      {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
      {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
      {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
      {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
      {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
      {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
      {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD", "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.hash);
    EXPECT_TRUE(CheckPassword(v.hash, v.password));
    // The longest password here is well under 72 bytes, so the added byte still counts and must
    // change the result.
    EXPECT_FALSE(CheckPassword(v.hash, v.password + "x"));
  }
}

TEST(BcryptTest, HashIsVersion2aCost10WithFreshSalt) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto h = HashPassword("correct horse");
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(h->substr(0, 7), "$2a$10$");
    EXPECT_EQ(h->size(), 60U);
    EXPECT_TRUE(IsBcryptHash(*h));
    EXPECT_TRUE(CheckPassword(*h, "correct horse"));
    EXPECT_FALSE(CheckPassword(*h, "correct hors"));
    EXPECT_FALSE(CheckPassword(*h, "Correct horse"));
    seen.insert(*h);
  }
  EXPECT_EQ(seen.size(), 2U) << "two hashes of one password must differ by their salt";
}

// bcrypt reads 72 bytes: a longer password would share its hash with every
// password of the same first 72 bytes. Such a password is never hashed and
// never matches.
TEST(BcryptTest, PasswordsOver72BytesAreRefused) {
  // Digits, both alphabets and digits again make 10 + 26 + 26 + 10 = 72 bytes; the words after
  // them are what bcrypt would ignore.
  const std::string long_pw =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored";
  const std::string published = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
  EXPECT_TRUE(CheckPassword(published, long_pw.substr(0, 72)));
  // Bcrypt alone would accept this password, as its first 72 bytes match; only a length check
  // refuses it.
  EXPECT_FALSE(CheckPassword(published, long_pw));

  auto too_long = HashPassword(std::string(73, 'p'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(ErrPasswordTooLong()));
  EXPECT_EQ(too_long.error().Message(), "password length exceeds 72 bytes");

  auto just_fits = HashPassword(std::string(72, 'p'));
  ASSERT_TRUE(just_fits.has_value());
  EXPECT_TRUE(CheckPassword(*just_fits, std::string(72, 'p')));
  EXPECT_FALSE(CheckPassword(*just_fits, std::string(73, 'p')));

  // A NUL would end the password early in the same way.
  auto nul = HashPassword(std::string("abc\0def", 7));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().Is(ErrPasswordHasNul()));
  auto abc = HashPassword("abc");
  ASSERT_TRUE(abc.has_value());
  // The explicit length 7 keeps the NUL and the bytes after it. Read as a C string this would be
  // "abc", the very password hashed above, and would match.
  EXPECT_FALSE(CheckPassword(*abc, std::string("abc\0def", 7)));
}

TEST(BcryptTest, OnlyBcryptHashesAreAccepted) {
  // Other schemes of the crypt library would verify fine there; a stored
  // hash of another scheme is refused, as is anything malformed.
  crypt_data data{};
  // The two-character salt selects DES and "$1$" selects MD5. Each result is copied into a string
  // at once, because crypt_r returns a pointer into data that the next call overwrites.
  const std::string des = crypt_r("secret", "ab", &data);
  const std::string md5 = crypt_r("secret", "$1$saltsalt$", &data);
  auto good = HashPassword("secret");
  ASSERT_TRUE(good.has_value());
  // The later cases each spoil one part of a good hash: 59 and 61 characters, another version, a
  // cost below bcrypt's minimum of 4, a cost that is no number, and a character outside bcrypt's
  // alphabet with the length still 60.
  const std::string cases[] = {
      "",
      des,
      md5,
      good->substr(0, 59),
      *good + "x",
      "$2x$" + good->substr(4),
      "$2a$03$" + good->substr(7),
      "$2a$1a$" + good->substr(7),
      good->substr(0, 20) + "!" + good->substr(21),
  };
  for (const auto& h : cases) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(IsBcryptHash(h));
    EXPECT_FALSE(CheckPassword(h, "secret"));
  }
  // The untouched hash still verifies, so the refusals above come from the hashes and not from the
  // password.
  EXPECT_TRUE(CheckPassword(*good, "secret"));
}

}  // namespace
}  // namespace quenzo::auth
