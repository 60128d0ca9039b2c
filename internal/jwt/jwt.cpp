#include "internal/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "internal/json/json.h"

namespace jwt {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64url of {"alg":"HS256","typ":"JWT"}.
constexpr std::string_view kHS256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      out.push_back(kAlphabet[(bits >> pending) & 0x3F]);
    }
  }
  if (pending > 0) out.push_back(kAlphabet[(bits << (6 - pending)) & 0x3F]);
  return out;
}

// Unpadded base64url read leniently: line breaks are skipped and the unused low bits of the last
// character may hold anything. "=" and the characters of the
// standard alphabet ("+", "/") are refused.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int pending = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    ++digits;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // A lone character in the last group of four carries less than one byte.
  if (digits % 4 == 1) return std::nullopt;
  return out;
}

const EVP_MD* HashOf(std::string_view algorithm) {
  if (algorithm == "HS256") return EVP_sha256();
  if (algorithm == "HS384") return EVP_sha384();
  if (algorithm == "HS512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> Hmac(const EVP_MD* hash, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (HMAC(hash, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
           &length) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// Every JSON number of a token is read as a double; a number that does not fit one fails the
// whole token.
bool AllNumbersFitDouble(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* value = pending.back();
    pending.pop_back();
    switch (value->kind()) {
      case json::Value::Kind::kNumber:
        if (std::isinf(std::strtod(value->number_text().c_str(), nullptr))) return false;
        break;
      case json::Value::Kind::kArray:
        for (const json::Value& item : value->array()) pending.push_back(&item);
        break;
      case json::Value::Kind::kObject:
        for (const json::Value::Member& member : value->object()) pending.push_back(&member.second);
        break;
      default:
        break;
    }
  }
  return true;
}

// Decodes one base64url part holding a JSON mapping; null reads as an empty one.
Status DecodeMapping(std::string_view part, std::string_view what, json::Value* mapping) {
  std::optional<std::string> text = DecodeBase64URL(part);
  if (!text) return Status::Invalid("could not base64 decode " + std::string(what));
  json::Value value;
  if (!json::ParseWhole(*text, &value).ok() || !AllNumbersFitDouble(value) ||
      (!value.is_null() && value.kind() != json::Value::Kind::kObject)) {
    return Status::Invalid("could not JSON decode " + std::string(what));
  }
  *mapping = value.is_null() ? json::Value::Object({}) : std::move(value);
  return Status::OK();
}

// Seconds since 0001-01-01T00:00:00Z, the scale on which time claims are compared; the addition
// wraps around in 64 bits, so an instant near the top of the range compares as the distant past.
std::int64_t SinceYearOne(std::int64_t unix_seconds) {
  constexpr std::uint64_t kUnixToYearOne = 62135596800;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(unix_seconds) + kUnixToYearOne);
}

// The instant a numeric time claim stands for, in whole seconds: its whole part, one less when
// the fraction, counted in whole nanoseconds, is below zero. A whole part beyond the int64 range
// stands for the int64 minimum, as the x86-64 conversion gives it.
std::int64_t ClaimInstant(double seconds) {
  double whole = std::trunc(seconds);
  std::int64_t unix_seconds = (whole >= -0x1p63 && whole < 0x1p63)
                                  ? static_cast<std::int64_t>(whole)
                                  : std::numeric_limits<std::int64_t>::min();
  if (static_cast<std::int64_t>((seconds - whole) * 1e9) < 0) --unix_seconds;
  return SinceYearOne(unix_seconds);
}

// A present time claim must be a number; 0 counts as absent.
Status ReadTimeClaim(const json::Value& claims, std::string_view name,
                     std::optional<std::int64_t>* instant) {
  const json::Value* value = json::FindLastMember(claims, name);
  if (value == nullptr) return Status::OK();
  if (value->kind() != json::Value::Kind::kNumber) {
    return Status::Invalid(std::string(name) + " is invalid");
  }
  double seconds = std::strtod(value->number_text().c_str(), nullptr);
  if (seconds != 0) *instant = ClaimInstant(seconds);
  return Status::OK();
}

Status ValidateTimes(const json::Value& claims, std::int64_t now) {
  std::optional<std::int64_t> expires;
  std::optional<std::int64_t> not_before;
  Status status = ReadTimeClaim(claims, "exp", &expires);
  if (!status.ok()) return status;
  status = ReadTimeClaim(claims, "nbf", &not_before);
  if (!status.ok()) return status;
  std::int64_t present = SinceYearOne(now);
  if (expires && !(present < *expires)) return Status::Invalid("token is expired");
  if (not_before && present < *not_before) return Status::Invalid("token is not valid yet");
  return Status::OK();
}

}  // namespace

Status SignHS256(std::string_view claims_json, std::string_view key, std::string* token) {
  if (key.empty()) return Status::Invalid("the signing key is empty");
  std::string signed_text(kHS256Header);
  signed_text.append(".").append(EncodeBase64URL(claims_json));
  std::optional<std::string> signature = Hmac(EVP_sha256(), key, signed_text);
  if (!signature) return Status::IoError("the HMAC could not be computed");
  signed_text.append(".").append(EncodeBase64URL(*signature));
  *token = std::move(signed_text);
  return Status::OK();
}

Status Verify(std::string_view token, std::string_view key, std::int64_t now) {
  json::Value claims;
  return Verify(token, key, now, &claims);
}

Status Verify(std::string_view token, std::string_view key, std::int64_t now,
              json::Value* verified_claims) {
  if (key.empty()) return Status::Invalid("the verification key is empty");
  std::size_t first_dot = token.find('.');
  std::size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != token.npos) {
    return Status::Invalid("token contains an invalid number of segments");
  }
  std::string_view signed_text = token.substr(0, second_dot);
  json::Value header;
  json::Value claims;
  Status status = DecodeMapping(token.substr(0, first_dot), "header", &header);
  if (!status.ok()) return status;
  status = DecodeMapping(signed_text.substr(first_dot + 1), "claim", &claims);
  if (!status.ok()) return status;

  const json::Value* algorithm = json::FindLastMember(header, "alg");
  if (algorithm == nullptr || algorithm->kind() != json::Value::Kind::kString) {
    return Status::Invalid("signing method (alg) is unspecified");
  }
  const EVP_MD* hash = HashOf(algorithm->string());
  if (hash == nullptr) return Status::Invalid("unexpected signing method: " + algorithm->string());

  std::optional<std::string> signature = DecodeBase64URL(token.substr(second_dot + 1));
  if (!signature) return Status::Invalid("could not base64 decode signature");
  std::optional<std::string> expected = Hmac(hash, key, signed_text);
  if (!expected || expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return Status::Invalid("signature is invalid");
  }
  if (Status s = ValidateTimes(claims, now); !s.ok()) return s;
  *verified_claims = std::move(claims);
  return Status::OK();
}

}  // namespace jwt
