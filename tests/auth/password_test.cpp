// argon2id password-hash strings: form, salting, verification, and the bound
// on hashes computing at once.
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace plexora::auth::password {
namespace {

TEST(PasswordTest, HashIsAnArgon2idStringCarryingItsCostsAndSalt) {
  auto hash = Hash("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  // The string gives memory in KiB while kMemLimit is in bytes, hence the division. The costs come
  // from the constants, so the test follows when they are changed.
  const std::string prefix = "$argon2id$v=19$m=" + std::to_string(kMemLimit / 1024) +
                             ",t=" + std::to_string(kOpsLimit) + ",p=1$";
  EXPECT_EQ(hash->substr(0, prefix.size()), prefix);
  EXPECT_EQ(hash->find("correct horse"), std::string::npos);

  // A fresh salt each time: same password, different texts, both verify.
  auto again = Hash("correct horse");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*hash, *again);
  EXPECT_TRUE(Verify(*hash, "correct horse"));
  EXPECT_TRUE(Verify(*again, "correct horse"));
}

TEST(PasswordTest, VerifyMatchesOnlyTheExactPassword) {
  // The explicit length keeps the bytes after the NUL, where a plain literal would end at "pa".
  const std::string with_nul("pa\0ss", 5);
  const std::string long_pw(10000, 'p');
  for (const std::string& pw : {std::string("s3cret"), with_nul, long_pw, std::string("é ü")}) {
    auto hash = Hash(pw);
    ASSERT_TRUE(hash.ok());
    EXPECT_TRUE(Verify(*hash, pw));
    // One byte less and one byte more must both fail. For the password with a NUL this shows that
    // the bytes after it count: up to the NUL, the three texts are the same.
    EXPECT_FALSE(Verify(*hash, pw.substr(0, pw.size() - 1)));
    EXPECT_FALSE(Verify(*hash, pw + "x"));
    EXPECT_FALSE(Verify(*hash, ""));
  }
}

TEST(PasswordTest, StoredTextsThatAreNotHashesNeverMatch) {
  auto hash = Hash("pw");
  ASSERT_TRUE(hash.ok());
  std::string truncated = hash->substr(0, hash->size() - 4);
  std::string altered = *hash;
  // Picks a letter other than the one there, so the hash always differs while its length and form
  // stay the same.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  for (const std::string& stored :
       {std::string(), std::string("pw"), truncated, altered, std::string(200, '$'),
        std::string("$argon2id$v=19$m=65536,t=2,p=1$"), *hash + std::string(1, '\0')}) {
    // The last row is the real hash with a NUL after it, which a comparison ending at the NUL
    // would accept.
    EXPECT_FALSE(Verify(stored, "pw")) << stored;
  }
  VerifyNothing("pw");  // spends a verification and matches nothing; must not crash
}

TEST(PasswordTest, NoMoreThanTheBoundComputeAtOnce) {
  const size_t bound = MaxConcurrentHashes();
  ASSERT_GE(bound, 1u);
  ASSERT_LE(bound, 8u);
  std::vector<std::thread> threads;
  // One int for each thread. A vector<bool> packs its elements into shared bytes, and writing
  // neighbours from several threads would be a data race. Three times the bound makes threads
  // wait: a bound of 4 starts 12.
  std::vector<int> ok(3 * bound, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] {
      auto h = Hash("burst");
      ok[i] = h.ok() && Verify(*h, "burst");
    });
  }
  // The results and the peak are read only after every thread has ended.
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_TRUE(v);
  EXPECT_GE(PeakConcurrentHashes(), 1u);
  EXPECT_LE(PeakConcurrentHashes(), bound);
}

}  // namespace
}  // namespace plexora::auth::password
