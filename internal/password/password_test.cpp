#include "internal/password/password.h"

#include <gtest/gtest.h>

#include <string>

namespace password {
namespace {

// A low cost keeps the tests quick; the stored cost is measured by bench/password_bench.cpp.
constexpr Cost kTestCost = {.passes = 1, .memory_bytes = std::size_t{1} << 20};

TEST(PasswordTest, AHashMatchesItsPasswordOnly) {
  std::string hash;
  ASSERT_TRUE(Hash("correct horse", &hash, kTestCost).ok());
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=1024,t=1,p=1$")) << hash;
  EXPECT_EQ(hash.find("correct horse"), std::string::npos);
  EXPECT_TRUE(Matches(hash, "correct horse"));
  for (const char* other : {"", "correct horse ", "Correct horse", "correct hors"}) {
    EXPECT_FALSE(Matches(hash, other)) << other;
  }
  // Bytes past a zero count: the whole password is hashed, not a C string of it.
  std::string with_zero;
  ASSERT_TRUE(Hash(std::string_view("a\0b", 3), &with_zero, kTestCost).ok());
  EXPECT_FALSE(Matches(with_zero, "a"));
  EXPECT_TRUE(Matches(with_zero, std::string_view("a\0b", 3)));
}

TEST(PasswordTest, EachHashHasItsOwnSalt) {
  std::string first;
  std::string second;
  ASSERT_TRUE(Hash("same", &first, kTestCost).ok());
  ASSERT_TRUE(Hash("same", &second, kTestCost).ok());
  EXPECT_NE(first, second);
  EXPECT_TRUE(Matches(second, "same"));
}

TEST(PasswordTest, TextsThatAreNoHashMatchNothing) {
  std::string hash;
  ASSERT_TRUE(Hash("pw", &hash, kTestCost).ok());
  const std::string broken[] = {"", "pw", "$argon2i$v=19$m=1024,t=1,p=1$AAAA$AAAA",
                                hash.substr(0, hash.size() - 2), hash + std::string(200, 'A')};
  for (const std::string& text : broken) EXPECT_FALSE(Matches(text, "pw")) << text;
}

}  // namespace
}  // namespace password
