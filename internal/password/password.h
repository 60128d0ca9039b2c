#pragma once

// Passwords kept as Argon2id hashes (libsodium), in the encoded form that carries its own salt
// and parameters ("$argon2id$v=19$m=65536,t=2,p=1$..."), so a hash made under other parameters
// still verifies. Hashing is slow on purpose (about 100 ms and 64 MiB here, see
// bench/password_bench.cpp): call it only where a request may wait, never on a network thread.
// Every function may be called from any thread at once.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace password {

// What one hash costs: Argon2id passes and memory.
struct Cost {
  unsigned long long passes;
  std::size_t memory_bytes;
};

// The cost of every stored hash: libsodium's interactive limits, measured at 50-250 ms on the
// machines this runs on.
inline constexpr Cost kStoredCost = {.passes = 2, .memory_bytes = std::size_t{64} << 20};

// Hashes password under a fresh random salt. Fails (IoError) only when the memory cannot be had,
// or libsodium cannot start.
Status Hash(std::string_view password, std::string* encoded, Cost cost = kStoredCost);

// Whether password is the one encoded was made from; false for a text that is no such hash.
bool Matches(std::string_view encoded, std::string_view password);

// Spends what checking a password against a stored hash costs, and matches nothing: for a login
// under a name no account has, so that its reply takes as long as a wrong password's.
void SpendMatchingCost(std::string_view password);

}  // namespace password
