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

// The text cut to at most max_bytes bytes at a character's boundary, with "…" in place of what
// was cut; text that fits is kept whole.
std::string CutText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// The keys of every object go in ascending order, as the robot's examples show them; the
// writer's escapes make the mention markup travel as \u003c...\u003e.
Status WriteCard(const std::string& markdown, const std::string& secret,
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
  writer.String(markdown);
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

// A link's address as the markdown reads it whole: the bytes that would end it are
// percent-escaped.
std::string LinkAddress(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || c == '(' || c == ')' || c == '<' || c == '>' || c == '"' || byte == 0x7F) {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// Whether id reads as a Feishu user id (open_id, union_id or user_id: letters, digits, "_" and
// "-"), which the mention's markup holds as it is.
bool IsUserId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '-';
  });
}

std::string ReminderMarkdown(const ReminderCard& card, std::string_view name) {
  std::string markdown = IsUserId(card.mention_id) ? "<at id=" + card.mention_id + "></at>"
                                                   : std::string("<at id=all></at>");
  markdown += " 请及时跟进 \"" + ShownAsTyped(name) + "\"";
  for (const std::string& detail : card.details) markdown += "\n" + ShownAsTyped(detail);
  if (!card.link.empty()) markdown += "\n[查看客户](" + LinkAddress(card.link) + ")";
  return markdown;
}

// Writes the card that build(cut) makes into *body, cut being the longest prefix of text (cut
// with "…") for which the card fits kMaxCardBytes, or text whole when that fits. *cut_any tells
// whether text was cut.
template <typename Build>
Status WriteFitting(std::string_view text, Build build, const std::string& secret,
                    const clock_time::Clock& now, std::string* body, bool* cut_any) {
  const std::size_t start = body->size();
  auto attempt = [&](const std::string& shown, bool* fits) {
    body->resize(start);
    Status written = WriteCard(build(shown), secret, now, body);
    *fits = body->size() - start <= kMaxCardBytes;
    return written;
  };
  bool fits = false;
  if (Status s = attempt(std::string(text), &fits); !s.ok() || fits) {
    *cut_any = false;
    return s;
  }
  *cut_any = true;
  // The longest prefix that fits, found by halving: a card grows with the prefix.
  std::size_t low = 0;
  std::size_t high = text.size();
  while (low + 1 < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (Status s = attempt(CutText(text, middle), &fits); !s.ok()) return s;
    (fits ? low : high) = middle;
  }
  return attempt(CutText(text, low), &fits);
}

}  // namespace

Status WriteReminderCard(const ReminderCard& card, const std::string& secret,
                         const clock_time::Clock& now, std::string* body, bool* shortened) {
  bool cut = false;
  Status written = WriteFitting(
      card.customer_name, [&](const std::string& name) { return ReminderMarkdown(card, name); },
      secret, now, body, &cut);
  if (written.ok() && cut && !card.details.empty()) {
    // The details are short facts; cut them first, then the name as far as still needed.
    ReminderCard short_details = card;
    for (std::string& detail : short_details.details) detail = CutText(detail, 200);
    body->clear();
    written = WriteFitting(
        card.customer_name,
        [&](const std::string& name) { return ReminderMarkdown(short_details, name); }, secret, now,
        body, &cut);
    cut = true;
  }
  if (shortened != nullptr) *shortened = cut;
  return written;
}

Status WriteBacklogCard(const std::vector<BacklogEntry>& entries, const std::string& secret,
                        const clock_time::Clock& now, std::string* body, std::size_t* included) {
  const std::size_t start = body->size();
  auto markdown = [&](std::size_t count, const std::string& last_name) {
    std::string text =
        "<at id=all></at> " + std::to_string(entries.size()) + " 条跟进已过提醒时间，请及时跟进：";
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = i + 1 == count ? last_name : entries[i].customer_name;
      text += "\n\"" + ShownAsTyped(name) + "\" " + ShownAsTyped(entries[i].due);
    }
    if (count < entries.size()) {
      text += "\n另有 " + std::to_string(entries.size() - count) + " 条，稍后提醒";
    }
    return text;
  };
  // As many whole entries as fit; the card grows with each one.
  std::size_t count = entries.empty() ? 0 : 1;
  while (count < entries.size()) {
    body->resize(start);
    if (Status s = WriteCard(markdown(count + 1, entries[count].customer_name), secret, now, body);
        !s.ok()) {
      return s;
    }
    if (body->size() - start > kMaxCardBytes) break;
    ++count;
  }
  *included = count;
  body->resize(start);
  if (count == 0) return WriteCard(markdown(0, ""), secret, now, body);
  bool cut = false;
  return WriteFitting(
      entries[count - 1].customer_name,
      [&](const std::string& name) { return markdown(count, name); }, secret, now, body, &cut);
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

namespace {

struct KnownCode {
  std::string_view code;
  Delivery delivery;
  std::string_view advice;
};

// The robot's codes an operator can act on.
constexpr KnownCode kKnownCodes[] = {
    {"11232", Delivery::kThrottled,
     "throttled: the robot takes 100 posts a minute and 5 a second; the card waits"},
    {"99991400", Delivery::kThrottled, "throttled by Feishu's gateway; the card waits"},
    {"429", Delivery::kThrottled, "throttled by Feishu's gateway; the card waits"},
    {"9499", Delivery::kRefused,
     "bad request: the robot could not read the card; check FEISHU_WEBHOOK_URL"},
    {"19021", Delivery::kRefused,
     "signature check failed: set FEISHU_WEBHOOK_SECRET to the robot's secret, and check that "
     "this machine's clock is right"},
    {"19022", Delivery::kRefused,
     "address not allowed: add this machine's address to the robot's IP list"},
    {"19024", Delivery::kRefused,
     "keyword missing: the robot's keyword must be 客户跟进提醒 (the card's title)"},
    {"400", Delivery::kRefused, "bad request: check FEISHU_WEBHOOK_URL"},
    {"403", Delivery::kRefused, "forbidden: check FEISHU_WEBHOOK_URL and the robot's settings"},
    {"404", Delivery::kRefused,
     "no such robot: check FEISHU_WEBHOOK_URL; the robot may have been removed"},
};

RobotVerdict Verdict(Delivery delivery, Status failure, std::string code) {
  RobotVerdict verdict{delivery, std::move(failure), std::move(code), ""};
  for (const KnownCode& known : kKnownCodes) {
    if (known.code == verdict.code) {
      verdict.delivery = known.delivery;
      verdict.advice = known.advice;
    }
  }
  return verdict;
}

}  // namespace

RobotVerdict JudgeRobotReply(const PostReply& reply) {
  // The result code, and its message, when the body is a JSON object that holds one.
  const json::Value* code = nullptr;
  std::string message_text;
  json::Value parsed;
  if (json::ParseWhole(reply.body, &parsed).ok() && parsed.kind() == json::Value::Kind::kObject) {
    for (auto [code_key, message_key] :
         {std::pair{"code", "msg"}, {"StatusCode", "StatusMessage"}}) {
      const json::Value* found = json::FindLastMember(parsed, code_key);
      if (found == nullptr || found->kind() != json::Value::Kind::kNumber) continue;
      code = found;
      const json::Value* message = json::FindLastMember(parsed, message_key);
      if (message != nullptr && message->kind() == json::Value::Kind::kString) {
        message_text = message->string();
      }
      break;
    }
  }
  const std::string code_text = code != nullptr ? CodeText(*code) : "";

  if (reply.status != 200) {
    Status failure =
        Status::IoError("Feishu API returned status code: " + std::to_string(reply.status));
    const std::string status_text = std::to_string(reply.status);
    // A refusal code in the body says more than the status; a 3xx is an address that moved,
    // which is not followed; a 5xx is the robot's own trouble, worth another try.
    if (!code_text.empty() && code_text != "0") {
      return Verdict(Delivery::kRefused, std::move(failure), code_text);
    }
    const Delivery delivery =
        reply.status >= 300 && reply.status < 500 ? Delivery::kRefused : Delivery::kFailed;
    RobotVerdict verdict = Verdict(delivery, std::move(failure), status_text);
    if (reply.status >= 300 && reply.status < 400) {
      verdict.advice =
          "the address redirects, and redirects are not followed: set FEISHU_WEBHOOK_URL to the "
          "robot's own address";
    }
    return verdict;
  }
  if (code == nullptr) {
    return Verdict(Delivery::kFailed, Status::IoError("Feishu API returned no success reply"), "");
  }
  if (code->number() == 0) return Verdict(Delivery::kTaken, Status::OK(), "0");
  return Verdict(
      Delivery::kRefused,
      Status::IoError("Feishu API returned error code: " + code_text + ": " + message_text),
      code_text);
}

PostPacer::Clock::time_point PostPacer::NextSlot() const {
  Clock::time_point slot;  // the clock's epoch: no wait
  if (posts_.size() >= limits_.per_short) {
    slot = std::max(slot, posts_[posts_.size() - limits_.per_short] + limits_.short_window);
  }
  if (posts_.size() >= limits_.per_long) {
    slot = std::max(slot, posts_[posts_.size() - limits_.per_long] + limits_.long_window);
  }
  return slot;
}

void PostPacer::Record(Clock::time_point post_end) {
  posts_.push_back(post_end);
  while (posts_.size() > std::max(limits_.per_short, limits_.per_long)) posts_.pop_front();
}

}  // namespace notify
