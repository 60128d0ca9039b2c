#pragma once

// JSON Web Tokens in the compact form: header, claims and signature, each base64url-encoded
// without padding and joined by ".". Tokens are made with HS256; verification accepts the HMAC
// family (HS256, HS384, HS512) under one key and checks the exp and nbf time claims without
// leeway. Nothing here keeps state, so any thread may call it at once. A token or key that does
// not pass is Invalid; an HMAC that the library cannot compute is an IoError.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "internal/status/status.h"

namespace jwt {

// Signs claims_json, which the caller has written as compact JSON, into an HS256 token whose
// header is {"alg":"HS256","typ":"JWT"}. Fails for an empty key or when the HMAC cannot be made;
// token is left alone then.
Status SignHS256(std::string_view claims_json, std::string_view key, std::string* token);

// Verifies token under key at now (whole seconds since 1970-01-01T00:00:00Z). The token is good
// when all of these hold:
//  - it has exactly three parts, each valid unpadded base64url (line breaks inside are skipped,
//    unused low bits of the last character are not looked at);
//  - header and claims are each exactly one JSON value, a mapping (null counts as an empty one),
//    holding no number beyond the range of a double;
//  - the header's "alg" (the last one, if repeated) is "HS256", "HS384" or "HS512", and the
//    signature is that HMAC of "header.claims" under key, compared in constant time;
//  - exp and nbf, where present, are numbers, read as whole seconds rounded down, 0 meaning
//    absent and a value beyond the 64-bit range the distant past: now must be before exp and not
//    before nbf.
// Every other claim and header member is ignored. An empty key verifies nothing.
Status Verify(std::string_view token, std::string_view key, std::int64_t now);
// The same, handing a good token's claims (a JSON mapping) to *claims; left alone otherwise.
Status Verify(std::string_view token, std::string_view key, std::int64_t now, json::Value* claims);

}  // namespace jwt
