#include "internal/notify/feishu_robot.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "internal/json/json.h"

namespace notify {
namespace {

// A signed robot checks `sign`: Base64 of HMAC-SHA256 keyed with timestamp + "\n" + secret over
// an empty message.
Status SignCard(std::string_view timestamp, std::string_view secret, std::string* sign) {
  std::string key(timestamp);
  key.push_back('\n');
  key.append(secret);
  // HMAC is handed a valid pointer even for a message of no bytes.
  static const unsigned char kEmptyMessage[1] = {0};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), kEmptyMessage, 0, digest,
           &digest_size) == nullptr) {
    return Status::IoError("cannot sign the Feishu card");
  }
  std::string encoded(4 * ((digest_size + 2) / 3) + 1, '\0');
  int encoded_size =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, digest_size);
  encoded.resize(static_cast<std::size_t>(encoded_size));
  *sign = std::move(encoded);
  return Status::OK();
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// True when text, the bytes after an "&", would finish a character reference such as "lt;",
// "#60;" or "#x3c;".
bool FinishesCharacterReference(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() &&
         (IsAsciiLetter(text[length]) || IsAsciiDigit(text[length]) || text[length] == '#')) {
    ++length;
  }
  return length > 0 && length < text.size() && text[length] == ';';
}

// The customer name as the card's markdown (lark_md) shows it as typed. That markdown reads
// tags (<at id=all></at> mentions, <a href=...> links, <font ...>), text links [text](url) and
// ![text](key), emphasis (*, **, ~~) and character references. Each character that would open
// such markup is written as the numeric character reference the markdown shows as that character:
// "<" before a letter, "/" or "!"; "]" before "("; every "*" and every "~" once there are two that
// could pair; "&" before a reference. A name without markup stays as it is, byte for byte.
std::string ShownAsTyped(std::string_view name) {
  const bool stars_pair = std::count(name.begin(), name.end(), '*') >= 2;
  const bool tildes_pair = std::count(name.begin(), name.end(), '~') >= 2;
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const char next = i + 1 < name.size() ? name[i + 1] : '\0';
    if (c == '<' && (IsAsciiLetter(next) || next == '/' || next == '!')) {
      shown += "&#60;";
    } else if (c == ']' && next == '(') {
      shown += "&#93;";
    } else if (c == '*' && stars_pair) {
      shown += "&#42;";
    } else if (c == '~' && tildes_pair) {
      shown += "&#126;";
    } else if (c == '&' && FinishesCharacterReference(name.substr(i + 1))) {
      shown += "&#38;";
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

}  // namespace

// The keys of every object go in ascending order, as the robot's examples show them; the
// writer's escapes make the mention markup travel as \u003c...\u003e.
Status WriteReminderCard(const std::string& customer_name, const std::string& secret,
                         const clock_time::Clock& now, std::string* body) {
  json::Writer writer(*body);
  writer.BeginObject();
  writer.Key("card");
  writer.BeginObject();
  writer.Key("elements");
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("tag");
  writer.String("div");
  writer.Key("text");
  writer.BeginObject();
  writer.Key("content");
  writer.String("<at id=all></at> 请及时跟进 \"" + ShownAsTyped(customer_name) + "\"");
  writer.Key("tag");
  writer.String("lark_md");
  writer.EndObject();
  writer.EndObject();
  writer.EndArray();
  writer.Key("header");
  writer.BeginObject();
  writer.Key("template");
  writer.String("blue");
  writer.Key("title");
  writer.BeginObject();
  writer.Key("content");
  writer.String("客户跟进提醒");
  writer.Key("tag");
  writer.String("plain_text");
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  writer.Key("msg_type");
  writer.String("interactive");
  if (!secret.empty()) {
    std::string timestamp = std::to_string(now().unix_seconds());
    std::string sign;
    if (Status signed_ok = SignCard(timestamp, secret, &sign); !signed_ok.ok()) return signed_ok;
    writer.Key("sign");
    writer.String(sign);
    writer.Key("timestamp");
    writer.String(timestamp);
  }
  writer.EndObject();
  return Status::OK();
}

namespace {

// A whole code in decimal; anything else as the robot wrote it.
std::string CodeText(const json::Value& code) {
  double value = code.number();
  if (std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63) {
    return std::to_string(static_cast<long long>(value));
  }
  return code.number_text();
}

}  // namespace

Status CheckRobotReply(const PostReply& reply) {
  if (reply.status != 200) {
    return Status::IoError("Feishu API returned status code: " + std::to_string(reply.status));
  }
  json::Value parsed;
  if (!json::ParseWhole(reply.body, &parsed).ok() || parsed.kind() != json::Value::Kind::kObject) {
    return Status::OK();
  }
  for (auto [code_key, message_key] : {std::pair{"code", "msg"}, {"StatusCode", "StatusMessage"}}) {
    const json::Value* code = json::FindLastMember(parsed, code_key);
    if (code == nullptr || code->kind() != json::Value::Kind::kNumber) continue;
    if (code->number() == 0) return Status::OK();
    const json::Value* message = json::FindLastMember(parsed, message_key);
    std::string message_text = message != nullptr && message->kind() == json::Value::Kind::kString
                                   ? message->string()
                                   : "";
    return Status::IoError("Feishu API returned error code: " + CodeText(*code) + ": " +
                           message_text);
  }
  return Status::OK();
}

}  // namespace notify
