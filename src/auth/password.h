// Password hashing for user accounts: argon2id through libsodium's
// password-hash string, which carries the algorithm, its cost settings and a
// random per-account salt beside the hash ("$argon2id$v=19$m=...,t=...,p=1$
// salt$hash"), so a stored text verifies on its own even after the costs
// here change.
//
// Cost. One hash takes about 50 ms on one core and 46 MiB of memory; being
// memory-hard is the point, and it is also why at most MaxConcurrentHashes()
// run at once: a burst of logins queues here instead of taking 46 MiB each.
// Every call blocks its thread for the whole computation (and while waiting
// for a slot), so the web front end calls these only through RunHashing.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plexora::auth::password {

inline constexpr unsigned long long kOpsLimit = 3;     // passes over the memory
inline constexpr size_t kMemLimit = size_t{46} << 20;  // bytes per hash

// The memory all hashes computing at once may take together: a flood of
// logins then costs the process this much at most, whatever the core count.
inline constexpr size_t kHashMemoryBudget = size_t{96} << 20;

// How many hashes or verifications may compute at the same moment: the
// number of cores, at most as many as kHashMemoryBudget holds, at least 1.
size_t MaxConcurrentHashes();

// The most hashes and verifications that have computed at the same moment
// since the process started; never above MaxConcurrentHashes().
size_t PeakConcurrentHashes();

// A new password-hash string for `password` with a fresh random salt. Fails
// only when the memory for the hash cannot be had.
Result<std::string> Hash(std::string_view password);

// True when `password` matches the stored text, in time that does not
// depend on where the two differ. A stored text that is not a valid hash
// string never matches.
bool Verify(std::string_view stored, std::string_view password);

// Spends the time and memory of a Verify against a hash that matches no
// password, so the reply to an unknown login is not told apart by its speed.
void VerifyNothing(std::string_view password);

}  // namespace plexora::auth::password
