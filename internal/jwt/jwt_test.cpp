#include "internal/jwt/jwt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr std::string_view kKey = "test-secret";
constexpr std::int64_t kNow = 1700000000;

struct TokenCase {
  const char* name;
  const char* token;
  const char* refusal;  // empty when the token is good
};

// Tokens made by an independent implementation, with /usr/bin/python3 and python3-jwt 2.6.0,
// after these lines (each token's own expression stands above it):
//   import jwt, hmac, hashlib, base64
//   K = 'test-secret'; NOW = 1700000000
//   def b64(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()
//   def raw(h, p, key=K, hash=hashlib.sha256):
//       s = b64(h.encode()) + '.' + b64(p.encode())
//       return s + '.' + b64(hmac.new(key.encode(), s.encode(), hash).digest())
//   def signed(h, p, key=K):
//       s = h + '.' + p
//       return s + '.' + b64(hmac.new(key.encode(), s.encode(), hashlib.sha256).digest())
//   H = b64(b'{"alg":"HS256"}')
//   def flip_last(t):
//       a = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'
//       return t[:-1] + a[a.index(t[-1]) ^ 1]
constexpr TokenCase kTokenCases[] = {
    // jwt.encode({'exp': NOW + 3600, 'username': 'admin'}, K, algorithm='HS256')
    {"HS256 accepted",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDM2MDAsInVzZXJuYW1lIjoiYWRtaW4ifQ.-"
     "J1A44IRwxm0zqq74UxbvgwzzeKEZoVLg0xNZ05eDMI",
     ""},
    // jwt.encode({'exp': NOW + 3600}, K, algorithm='HS384')
    {"HS384 accepted",
     "eyJhbGciOiJIUzM4NCIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDM2MDB9.GAIeUZ54NdrJkPL_"
     "hwa1IAnG6hcLI30BcNvo_eBm_iFRFwmttia-9D-RNXzJIpPC",
     ""},
    // jwt.encode({'exp': NOW + 3600}, K, algorithm='HS512')
    {"HS512 accepted",
     "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDM2MDB9."
     "EvcFLYgDu0gFkBUb5kdw7SkNUvxpPO218juh-iujuOrqImTrjzfipyCLwaxTdfVwWgasCpVV-cYJVKnzLrG3rg",
     ""},
    // jwt.encode({}, K, algorithm='HS256')
    {"no claims at all",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.O_ADp3sQL0B5OHZZi_itwaNA7b77PzRVjEtMC1qQTeM", ""},
    // jwt.encode({'exp': NOW + 3600}, 'other-secret', algorithm='HS256')
    {"wrong key",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDM2MDB9.nSEBgploppryM3r-"
     "nkTCu8pm0h3bdsOHxZ8qPlTGpv0",
     "signature is invalid"},
    // jwt.encode({'exp': NOW + 3600}, None, algorithm=None)
    {"alg none", "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJleHAiOjE3MDAwMDM2MDB9.",
     "unexpected signing method: none"},
    // raw('{"alg":"RS256","typ":"JWT"}', '{}')
    {"RS256 header over an HMAC",
     "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.e30.jd7vhU_eyTs9dXLqnzcNeUA_ViCSrW3Vj5m-76RXf-A",
     "unexpected signing method: RS256"},
    // raw('{"alg":"EdDSA"}', '{}')
    {"EdDSA header over an HMAC",
     "eyJhbGciOiJFZERTQSJ9.e30.C6tpdIo0r-Ub3bbG5s88EOtySzcB6R3AspcX-fluOjU",
     "unexpected signing method: EdDSA"},
    // raw('{"alg":"HS384"}', '{}')
    {"HS384 header over an HS256 MAC",
     "eyJhbGciOiJIUzM4NCJ9.e30.BdLKqq5HSgpxl7C-6wN08fy60z7kJKSDC40Od7XtA6U",
     "signature is invalid"},
    // raw('{"alg":"hs256"}', '{}')
    {"alg in other case", "eyJhbGciOiJoczI1NiJ9.e30.hWWPdCj6xYrpb3_xBZ_JkyAlSFVm4B50T-DQ1JIruyg",
     "unexpected signing method: hs256"},
    // raw('{"ALG":"HS256"}', '{}')
    {"ALG key in capitals", "eyJBTEciOiJIUzI1NiJ9.e30.etlcVtZt4luWydj3mZQZcA8qyCQO-DXtf0_rTj3_vZg",
     "signing method (alg) is unspecified"},
    // raw('{"typ":"JWT"}', '{}')
    {"alg missing", "eyJ0eXAiOiJKV1QifQ.e30.1YOPlZyW2OLigTMU6TkfcongVYT1qXDdy9VZfw_ff3o",
     "signing method (alg) is unspecified"},
    // raw('{"alg":256}', '{}')
    {"alg not a text", "eyJhbGciOjI1Nn0.e30.-yra2k941rCVXX0EjGhHmTcQh2Pp5Htp4_zIQH5RwM8",
     "signing method (alg) is unspecified"},
    // raw('{"alg":"none","alg":"HS256"}', '{}')
    {"last alg wins",
     "eyJhbGciOiJub25lIiwiYWxnIjoiSFMyNTYifQ.e30.ruCnmxVHYhcaDanIHiFzGCHj4RrAUtzV2Rr9AI-vVg0", ""},
    // raw('null', '{}')
    {"header null", "bnVsbA.e30.Mlijw3lteWrpJoEFwKsz5gMlJ3yMVAKLMMhsY5SPwQU",
     "signing method (alg) is unspecified"},
    // raw('["HS256"]', '{}')
    {"header an array", "WyJIUzI1NiJd.e30.hQuwxg7ijaBFmWdw2gAW2jF_EbTIhMg_nwAA3aGeUVI",
     "could not JSON decode header"},
    // raw('{"alg":"HS256"', '{}')
    {"header not JSON", "eyJhbGciOiJIUzI1NiI.e30.VSFxFMOn4f0LDChGBp7AAIpsQS9XPK4i8B7B2QTB20M",
     "could not JSON decode header"},
    // raw('{"alg":"HS256"} x', '{}')
    {"header with text after the value",
     "eyJhbGciOiJIUzI1NiJ9IHg.e30.RSfIy_vwCwZ2ACcJaUVdEyqe2i6qRwW2JvvHyqdjZ1w",
     "could not JSON decode header"},
    // jwt.encode({'exp': NOW - 1}, K)
    {"expired one second ago",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE2OTk5OTk5OTl9.Nc83f0949pvpoVn1L3P0a_ly2yJ-"
     "tECEH_1BEYlYedc",
     "token is expired"},
    // jwt.encode({'exp': NOW}, K)
    {"exp is now",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDB9."
     "mhiHE2YDd3SqC4OX5McEXaASRCSUPQJ9QkvkUv6RGzY",
     "token is expired"},
    // jwt.encode({'exp': NOW + 1}, K)
    {"exp one second ahead",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDF9.w8xL-5bWHmMFS6hKNTTklW_1G_"
     "1b3WxzM_hPqWsYEmI",
     ""},
    // jwt.encode({'exp': NOW + 0.5}, K)
    {"fractional exp within the present second",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDAuNX0.-"
     "jwshs9M5jpk1be7i3Wz9fcBHM1Z1MXrjxH6gQ8xxq8",
     "token is expired"},
    // jwt.encode({'exp': NOW + 1.5}, K)
    {"fractional exp past the next second",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDEuNX0."
     "zcBMeia9B6tV5CxdI9Ow6eThvXeY9Scc-lf4P5k_Nlk",
     ""},
    // jwt.encode({'exp': 0}, K)
    {"exp 0 counts as absent",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjB9.ZrrZ1uqTokDdY3uLkR-DzB8mMr6TL7PkjnG-Q-"
     "7Sw8Q",
     ""},
    // raw('{"alg":"HS256"}', '{"exp":"%d"}' % (NOW + 3600))
    {"exp as text",
     "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOiIxNzAwMDAzNjAwIn0.CsuubF6g47x_5Ax6x7uojVKMGtg3b73Pt8_HHRc211A",
     "exp is invalid"},
    // raw('{"alg":"HS256"}', '{"exp":null}')
    {"exp null",
     "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOm51bGx9.RkHXHUbGIsiwbgw_5SqlTdILlZVgxBzoSKg_NYgwz5c",
     "exp is invalid"},
    // raw('{"alg":"HS256"}', '{"exp":true}')
    {"exp true",
     "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOnRydWV9.5o9s4AlXq7BGXvDXbDYIvE37CdknPw78nNPyAZP1U5Y",
     "exp is invalid"},
    // raw('{"alg":"HS256"}', '{"exp":1e20}')
    {"exp beyond int64 is the distant past",
     "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjFlMjB9.CCfo3jc_YtortgKDiGabjM4O0XfzMe1zCZymTiy67QE",
     "token is expired"},
    // raw('{"alg":"HS256"}', '{"exp":1.7000036e9}')
    {"exp in exponent form",
     "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjEuNzAwMDAzNmU5fQ.DWlOmIsVsvthXds9WN32DhPXpai-lIsjpQDdPYuBGZw",
     ""},
    // raw('{"alg":"HS256"}', '{"exp":-1}')
    {"negative exp",
     "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOi0xfQ.4BH-_vDsNR9e1XjWhTEEn0HoTkZCeiebjHPXd8FCqIs",
     "token is expired"},
    // jwt.encode({'nbf': NOW + 1}, K)
    {"nbf one second ahead",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJuYmYiOjE3MDAwMDAwMDF9.cpjtqtFVwpFFyRPPOaHkF38XJqso-x-"
     "0TG8vFeJQfD8",
     "token is not valid yet"},
    // jwt.encode({'nbf': NOW}, K)
    {"nbf is now",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJuYmYiOjE3MDAwMDAwMDB9.1LEWrIPlRjQ3sy67_"
     "SglQI5Vavqx8p9KeR7mAdpIjkM",
     ""},
    // raw('{"alg":"HS256"}', '{"nbf":0}')
    {"nbf 0 counts as absent",
     "eyJhbGciOiJIUzI1NiJ9.eyJuYmYiOjB9.4d-LqHN5-xzzO2b2Bypab_-hsCWoHcaoO1lhNWQQPUM", ""},
    // raw('{"alg":"HS256"}', '{"nbf":"0"}')
    {"nbf as text",
     "eyJhbGciOiJIUzI1NiJ9.eyJuYmYiOiIwIn0.qD2rIzYPVwZ0xCtbJOT9g75F7d3usX1Rc7FQI5p-ERk",
     "nbf is invalid"},
    // raw('{"alg":"HS256"}', '{"iat":"x","iss":1,"sub":[],"aud":{}}')
    {"iat, iss, sub and aud ignored",
     "eyJhbGciOiJIUzI1NiJ9.eyJpYXQiOiJ4IiwiaXNzIjoxLCJzdWIiOltdLCJhdWQiOnt9fQ."
     "MYDYy3qmUEMcKdX2w8g4G6hFhpmRu7vTNkNCxzdzL_E",
     ""},
    // raw('{"alg":"HS256"}', '{"x":[1e400]}')
    {"number beyond a double anywhere",
     "eyJhbGciOiJIUzI1NiJ9.eyJ4IjpbMWU0MDBdfQ.T-2pSReo-iU7IxapqMG3YYr2uPJklYXxvBq81CvOanM",
     "could not JSON decode claim"},
    // raw('{"alg":"HS256"}', 'null')
    {"claims null read as empty",
     "eyJhbGciOiJIUzI1NiJ9.bnVsbA.18dQJvz7U6PjrCGoOiYMxv_s9-B2fQAZPpWiAknXHoY", ""},
    // raw('{"alg":"HS256"}', '[1]')
    {"claims an array", "eyJhbGciOiJIUzI1NiJ9.WzFd.zBFGbVPHrbbiFBbUNu7BfhIyI6mn0-Y8C46tupWyAPs",
     "could not JSON decode claim"},
    // raw('{"alg":"HS256"}', '"admin"')
    {"claims a text", "eyJhbGciOiJIUzI1NiJ9.ImFkbWluIg.Zcjf-wf1BMOFxsLv2PEgS5fVZaMCyInfivasgPiZMz0",
     "could not JSON decode claim"},
    // raw('{"alg":"HS256"}', '1')
    {"claims a number", "eyJhbGciOiJIUzI1NiJ9.MQ.aZf7Omlz13gJRe5ijzRTnGYmaMcRFV1zGouoCr71P7c",
     "could not JSON decode claim"},
    // raw('{"alg":"HS256"}', '')
    {"claims empty", "eyJhbGciOiJIUzI1NiJ9..kbJkk-AYXgxB_c_VCewIMYLVFe7mrT_0l_MdRsL8igA",
     "could not JSON decode claim"},
    // signed(H, base64.urlsafe_b64encode(b'{"x":"?~"}').decode())
    {"padded claims",
     "eyJhbGciOiJIUzI1NiJ9.eyJ4IjoiP34ifQ==.HDpa15HTqP5sKYC2TziA2Z1wr0y0f1Cmv7JTDJPsFgs",
     "could not base64 decode claim"},
    // signed(H, b64(b'{"a":"???"}').replace('_', '/'))
    {"standard alphabet in claims",
     "eyJhbGciOiJIUzI1NiJ9.eyJhIjoiPz8/In0.Zcw5-waX6WTZBQyKR4qTbD3g1QQvPLRDEEWW8CKMNM4",
     "could not base64 decode claim"},
    // signed(H, b64(b'{}') + 'AA')
    {"lone character in the last group",
     "eyJhbGciOiJIUzI1NiJ9.e30AA.au90OrN14MzcCP3PiCZgjb0-E2En8iWSyBVvVLB60j4",
     "could not base64 decode claim"},
    // signed(H, b64(b'{"a":1}')[:4] + '\n' + b64(b'{"a":1}')[4:])
    {"line break inside a part is skipped",
     "eyJhbGciOiJIUzI1NiJ9.eyJh\nIjoxfQ.35MUmULVqgqHq5zdK8_HFjhIrCQleBxHbciqfpV5X2s", ""},
    // flip_last(raw('{"alg":"HS256"}', '{}'))
    {"unused low bits of the signature",
     "eyJhbGciOiJIUzI1NiJ9.e30.hQJ4fq0OBFVu2-oHQfgwfycjxeK0YcXmtvXhgOacPyB", ""},
    // signed(H, flip_last(b64(b'{"a":1}')))
    {"unused low bits of the claims",
     "eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfR.HALAGlZAcwo2TadF6FQt-8j3fzVbmw0ETYqCApf_F9s", ""},
    // raw('{"alg":"HS256"}', '{"a":0}').replace('-', '+').replace('_', '/')
    {"signature of standard alphabet",
     "eyJhbGciOiJIUzI1NiJ9.eyJhIjowfQ.jh+0R4HkfA1ynami4nkfWxH3/nMv/mEbzkK5lqEvzEk",
     "could not base64 decode signature"},
    // raw('{"alg":"HS256"}', '{}')[:-1]
    {"signature cut short", "eyJhbGciOiJIUzI1NiJ9.e30.hQJ4fq0OBFVu2-oHQfgwfycjxeK0YcXmtvXhgOacPy",
     "signature is invalid"},
    // '..'
    {"three empty parts", "..", "could not JSON decode header"},
    // raw('{"alg":"HS256"}', '{}').rsplit('.', 1)[0]
    {"one dot only", "eyJhbGciOiJIUzI1NiJ9.e30", "token contains an invalid number of segments"},
    // raw('{"alg":"HS256"}', '{}') + '.'
    {"four parts", "eyJhbGciOiJIUzI1NiJ9.e30.hQJ4fq0OBFVu2-oHQfgwfycjxeK0YcXmtvXhgOacPyA.",
     "token contains an invalid number of segments"},
    // ''
    {"empty token", "", "token contains an invalid number of segments"},
};

TEST(VerifyTest, TokensOfAnIndependentImplementation) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.name);
    Status status = jwt::Verify(c.token, kKey, kNow);
    EXPECT_EQ(status.ok(), std::string_view(c.refusal).empty());
    EXPECT_EQ(status.message(), c.refusal);
  }
}

TEST(VerifyTest, EmptyKeyVerifiesNothing) {
  std::string token;
  ASSERT_TRUE(jwt::SignHS256("{}", kKey, &token).ok());
  EXPECT_TRUE(jwt::Verify(token, kKey, kNow).ok());
  EXPECT_FALSE(jwt::Verify(token, "", kNow).ok());
}

TEST(SignTest, SameBytesAsAnIndependentImplementation) {
  // jwt.encode({'exp': NOW + 3600, 'username': 'admin'}, K, algorithm='HS256')
  std::string token;
  ASSERT_TRUE(jwt::SignHS256(R"({"exp":1700003600,"username":"admin"})", kKey, &token).ok());
  EXPECT_EQ(token, kTokenCases[0].token);
}

TEST(SignTest, KeyIsTakenAsItsBytes) {
  const std::string key("k\0ey\xff", 5);
  std::string token;
  ASSERT_TRUE(jwt::SignHS256(R"({"exp":1700000001})", key, &token).ok());
  EXPECT_TRUE(jwt::Verify(token, key, kNow).ok());
  EXPECT_EQ(jwt::Verify(token, std::string("k", 1), kNow).message(), "signature is invalid");
  EXPECT_EQ(jwt::Verify(token, key, kNow + 1).message(), "token is expired");
}

TEST(SignTest, EmptyKeyIsRefusedAndTokenLeftAlone) {
  std::string token = "unchanged";
  EXPECT_FALSE(jwt::SignHS256("{}", "", &token).ok());
  EXPECT_EQ(token, "unchanged");
}

// Runs command (bounded: it ends when python3 does) and gives what it printed, or nullopt when it
// could not run or failed.
std::optional<std::string> RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 256> buffer;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), got);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(SignTest, VerifiedByAnIndependentImplementation) {
  ASSERT_TRUE(RunCommand("/usr/bin/python3 -c 'import jwt' 2>/dev/null"))
      << "python3-jwt is not installed; scripts/install-deps.sh installs it";
  std::string token;
  ASSERT_TRUE(jwt::SignHS256(R"({"exp":4102444800,"username":"\u5f20\u4e09 \u003c\u0026\u003e"})",
                             kKey, &token)
                  .ok());
  std::optional<std::string> decoded = RunCommand(
      "/usr/bin/python3 -c \"import jwt, sys; c = jwt.decode(sys.argv[1], 'test-secret', "
      "algorithms=['HS256']); print(c['exp'], c['username'].encode('unicode_escape').decode())\" " +
      token);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "4102444800 \\u5f20\\u4e09 <&>\n");
}

}  // namespace
