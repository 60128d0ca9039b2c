#include "internal/password/password.h"

#include <sodium.h>

#include <array>

namespace password {
namespace {

bool Started() {
  static const bool started = sodium_init() >= 0;
  return started;
}

}  // namespace

Status Hash(std::string_view password, std::string* encoded, Cost cost) {
  if (!Started()) return Status::IoError("the password library could not start");
  std::array<char, crypto_pwhash_STRBYTES> text{};
  if (crypto_pwhash_str_alg(text.data(), password.data(), password.size(), cost.passes,
                            cost.memory_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Status::IoError("out of memory for hashing a password");
  }
  *encoded = text.data();
  return Status::OK();
}

bool Matches(std::string_view encoded, std::string_view password) {
  if (!Started() || !encoded.starts_with("$argon2id$") ||
      encoded.size() >= crypto_pwhash_STRBYTES) {
    return false;
  }
  // libsodium reads the hash as a C string.
  const std::string terminated(encoded);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

void SpendMatchingCost(std::string_view password) {
  // Made once, under the stored cost, from a password nobody can type in a JSON text.
  static const std::string decoy = [] {
    std::string hash;
    if (!Hash(std::string_view("\0decoy", 6), &hash).ok()) hash.clear();
    return hash;
  }();
  (void)Matches(decoy, password);
}

}  // namespace password
