/*
 * Runs JSON text through a byte-at-a-time state machine and words the first syntax error it meets,
 * or gives an empty string when there is none. DescribeWholeError feeds the entire text and then
 * asks Eof, while DescribeFirstError stops once the first value is settled. FirstValueEnd keeps
 * one machine between calls and counts the bytes that settle the value. Fail stores the message
 * and moves to the error state, which no later byte leaves, so the message stays available through
 * error().
 */
#include "internal/json/syntax_error.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace json::internal {
namespace {

constexpr std::size_t kMaxNestingDepth = 10000;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's quoteChar: the byte as a rune in single quotes, escaped as strconv.Quote does.
std::string QuoteChar(unsigned char c) {
  // The result is wrapped in single quotes, so that quote needs a backslash while a double quote
  // stands as it is.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
  }
  char buffer[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buffer, sizeof buffer, "'%c'", c);
  } else if (c < 0xA1 || c == 0xAD) {
    // C1 controls, the no-break space and the soft hyphen are not printable runes.
    std::snprintf(buffer, sizeof buffer, "'\\u%04x'", c);
  } else {
    // The byte is taken as the code point of the same value and written as two UTF-8 bytes: 0xE9
    // becomes 0xC3 0xA9. A byte from a longer sequence is thus shown on its own, not as the
    // character it belongs to.
    std::snprintf(buffer, sizeof buffer, "'%c%c'", 0xC0 | (c >> 6), 0x80 | (c & 0x3F));
  }
  return buffer;
}

}  // namespace

// Go's encoding/json scanner, one byte at a time, keeping only what its messages need.
class Scanner {
 public:
  enum class Step { kContinue, kEndArrayOrObject, kEnd, kError };

  Step Feed(unsigned char c) {
    for (;;) {
      switch (state_) {
        case State::kBeginValueOrEmpty:
          if (IsSpace(c)) return Step::kContinue;
          if (c == ']') return EndValue(c);
          state_ = State::kBeginValue;
          continue;
        case State::kBeginValue:
          return BeginValue(c);
        case State::kBeginStringOrEmpty:
          if (IsSpace(c)) return Step::kContinue;
          if (c == '}') {
            stack_.back() = Container::kObjectValue;
            return EndValue(c);
          }
          state_ = State::kBeginString;
          continue;
        case State::kBeginString:
          if (IsSpace(c)) return Step::kContinue;
          if (c == '"') return Go(State::kInString);
          return Fail(c, "looking for beginning of object key string");
        case State::kEndValue:
          return EndValue(c);
        case State::kEndTop:
          // The message is stored but the step is still kEnd, because the value before c is
          // complete. For "1x" DescribeFirstError therefore returns an empty string, while
          // DescribeWholeError goes on and reports the x.
          if (!IsSpace(c)) Fail(c, "after top-level value");
          return Step::kEnd;
        case State::kInString:
          if (c == '"') return Go(State::kEndValue);
          if (c == '\\') return Go(State::kInStringEscape);
          // Raw control bytes are refused, but bytes from 0x80 up pass, so UTF-8 is not checked
          // here.
          if (c < 0x20) return Fail(c, "in string literal");
          return Step::kContinue;
        case State::kInStringEscape:
          if (c == 'u') {
            hex_digits_ = 0;
            return Go(State::kInStringEscapeU);
          }
          if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '\\' || c == '/' ||
              c == '"') {
            return Go(State::kInString);
          }
          return Fail(c, "in string escape code");
        case State::kInStringEscapeU:
          if (!IsHexDigit(c)) return Fail(c, "in \\u hexadecimal character escape");
          if (++hex_digits_ == 4) state_ = State::kInString;
          return Step::kContinue;
        case State::kNegative:
          if (c == '0') return Go(State::kZero);
          if (c >= '1' && c <= '9') return Go(State::kDigits);
          return Fail(c, "in numeric literal");
        case State::kDigits:
          if (IsDigit(c)) return Step::kContinue;
          state_ = State::kZero;
          continue;
        case State::kZero:
          if (c == '.') return Go(State::kDot);
          if (c == 'e' || c == 'E') return Go(State::kExponent);
          return EndValue(c);
        case State::kDot:
          if (IsDigit(c)) return Go(State::kFraction);
          return Fail(c, "after decimal point in numeric literal");
        case State::kFraction:
          if (IsDigit(c)) return Step::kContinue;
          if (c == 'e' || c == 'E') return Go(State::kExponent);
          return EndValue(c);
        case State::kExponent:
          if (c == '+' || c == '-') return Go(State::kExponentSign);
          // The sign is optional, so in "1e5" the 5 is read again as if a sign had come before it.
          state_ = State::kExponentSign;
          continue;
        case State::kExponentSign:
          if (IsDigit(c)) return Go(State::kExponentDigits);
          return Fail(c, "in exponent of numeric literal");
        case State::kExponentDigits:
          if (IsDigit(c)) return Step::kContinue;
          return EndValue(c);
        case State::kLiteral:
          return Literal(c);
        case State::kError:
          return Step::kError;
      }
    }
  }

  // Go's scanner.eof: the message for text that ends here, empty when the value was complete.
  std::string Eof() {
    // This test must come before end_top_: after "1 x" both hold, and the stored message about the
    // x has to win over the empty one.
    if (state_ == State::kError) return error_;
    if (end_top_) return "";
    // A blank ends a number, string or literal that reaches the end of the text. If it is refused,
    // its own message is returned: "tru" gives "invalid character ' ' in literal true (expecting
    // 'e')". An open "[1" accepts the blank and gets the last message.
    Feed(' ');
    if (state_ == State::kError) return error_;
    if (end_top_) return "";
    return "unexpected end of JSON input";
  }

  bool ended() const { return end_top_; }
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEscape,
    kInStringEscapeU,
    kNegative,
    kDigits,
    kZero,
    kDot,
    kFraction,
    kExponent,
    kExponentSign,
    kExponentDigits,
    kLiteral,
    kError,
  };
  enum class Container : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Step Go(State next) {
    state_ = next;
    return Step::kContinue;
  }

  Step Fail(unsigned char c, std::string_view context) {
    state_ = State::kError;
    error_ = "invalid character " + QuoteChar(c) + " ";
    error_ += context;
    return Step::kError;
  }

  Step Push(unsigned char c, Container container, State next) {
    stack_.push_back(container);
    // c is the bracket that opened one level too many, so the message names it. 10000 levels pass
    // and the 10001st fails.
    if (stack_.size() > kMaxNestingDepth) return Fail(c, "exceeded max depth");
    return Go(next);
  }

  Step StartLiteral(std::string_view literal) {
    literal_ = literal;
    literal_matched_ = 1;
    return Go(State::kLiteral);
  }

  Step Literal(unsigned char c) {
    if (c != static_cast<unsigned char>(literal_[literal_matched_])) {
      std::string context = "in literal ";
      context += literal_;
      context += " (expecting '";
      context += literal_[literal_matched_];
      context += "')";
      return Fail(c, context);
    }
    // Leaving kLiteral at the full length keeps literal_matched_ a valid index whenever Literal is
    // called.
    if (++literal_matched_ == literal_.size()) state_ = State::kEndValue;
    return Step::kContinue;
  }

  Step BeginValue(unsigned char c) {
    if (IsSpace(c)) return Step::kContinue;
    switch (c) {
      case '{':
        return Push(c, Container::kObjectKey, State::kBeginStringOrEmpty);
      case '[':
        return Push(c, Container::kArrayValue, State::kBeginValueOrEmpty);
      case '"':
        return Go(State::kInString);
      case '-':
        return Go(State::kNegative);
      case '0':
        return Go(State::kZero);
      case 't':
        return StartLiteral("true");
      case 'f':
        return StartLiteral("false");
      case 'n':
        return StartLiteral("null");
    }
    if (c >= '1' && c <= '9') return Go(State::kDigits);
    return Fail(c, "looking for beginning of value");
  }

  Step EndValue(unsigned char c) {
    // With nothing open, the top-level value ended before c, so c is read again as a byte that
    // follows it.
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      return Feed(c);
    }
    // The blank must also leave a number's state: in "[1 2]" it ends the 1, so the 2 is refused
    // instead of continuing the number.
    if (IsSpace(c)) return Go(State::kEndValue);
    switch (stack_.back()) {
      case Container::kObjectKey:
        if (c == ':') {
          stack_.back() = Container::kObjectValue;
          return Go(State::kBeginValue);
        }
        return Fail(c, "after object key");
      case Container::kObjectValue:
        if (c == ',') {
          stack_.back() = Container::kObjectKey;
          return Go(State::kBeginString);
        }
        if (c == '}') return Pop();
        return Fail(c, "after object key:value pair");
      case Container::kArrayValue:
        // The next state is kBeginValue, not the one that allows ']', so "[1,]" fails at the
        // bracket. The object case does the same with kBeginString.
        if (c == ',') return Go(State::kBeginValue);
        if (c == ']') return Pop();
        return Fail(c, "after array element");
    }
    return Step::kError;
  }

  Step Pop() {
    stack_.pop_back();
    // The value is complete only when the last open container closes; an inner one leaves its
    // parent waiting for ',' or its own closing bracket.
    state_ = stack_.empty() ? State::kEndTop : State::kEndValue;
    end_top_ = stack_.empty();
    return Step::kEndArrayOrObject;
  }

  State state_ = State::kBeginValue;
  std::vector<Container> stack_;
  bool end_top_ = false;
  int hex_digits_ = 0;
  std::string_view literal_;
  std::size_t literal_matched_ = 0;
  std::string error_;
};

std::string DescribeWholeError(std::string_view text) {
  Scanner scanner;
  for (char c : text) {
    // kEnd does not stop the loop, since the rest of the text has to be blank as well.
    if (scanner.Feed(static_cast<unsigned char>(c)) == Scanner::Step::kError) {
      return scanner.error();
    }
  }
  return scanner.Eof();
}

FirstValueEnd::FirstValueEnd() : scanner_(std::make_unique<Scanner>()) {}
FirstValueEnd::~FirstValueEnd() = default;

std::optional<std::size_t> FirstValueEnd::Feed(std::string_view bytes) {
  // The count covers this call's bytes alone and includes the byte that settled the value: "12 "
  // gives 3, because the blank is what ends the number.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    switch (scanner_->Feed(static_cast<unsigned char>(bytes[i]))) {
      case Scanner::Step::kContinue:
        break;
      case Scanner::Step::kEndArrayOrObject:
        if (scanner_->ended()) return i + 1;
        break;
      case Scanner::Step::kEnd:
      case Scanner::Step::kError:
        return i + 1;
    }
  }
  return std::nullopt;
}

std::string DescribeFirstError(std::string_view text) {
  Scanner scanner;
  bool blank = true;
  for (char c : text) {
    // Stays true until the first byte that is not a blank, and so tells a text with no value from
    // one cut short.
    blank = blank && IsSpace(static_cast<unsigned char>(c));
    switch (scanner.Feed(static_cast<unsigned char>(c))) {
      case Scanner::Step::kContinue:
        break;
      case Scanner::Step::kEndArrayOrObject:
        if (scanner.ended()) return "";
        break;
      case Scanner::Step::kEnd:
        return "";
      case Scanner::Step::kError:
        return scanner.error();
    }
  }
  // The blank ends a number, string or literal at the end of the text. A refusal is not reported
  // as such: "tru" gives "unexpected EOF" here, while Eof returns the message about the blank.
  if (scanner.Feed(' ') == Scanner::Step::kEnd) return "";
  return blank ? "EOF" : "unexpected EOF";
}

}  // namespace json::internal
