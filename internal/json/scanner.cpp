/*
 * Checks JSON syntax with a state machine fed one byte at a time, and turns byte offsets into line
 * and column places. Each byte goes from Feed to Read, which acts on the current state; EndValue
 * then uses the stack of open arrays and objects to decide what may follow a finished value.
 * WholeTextFault feeds the whole text and then needs End, while FirstValueFault and FirstValueEnd
 * stop at the byte that settles the first value. After a fault the machine stays in its error
 * state and keeps that fault, so it can be read later.
 */
#include "internal/json/scanner.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "internal/ascii/ascii.h"
#include "internal/utf8/utf8.h"

namespace json::internal {
namespace {

// The 10000th open array or object is accepted and the 10001st fails in Push. The message there
// spells the number out, so the two must change together.
constexpr std::size_t kMaxNestingDepth = 10000;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte as a failure text shows it: a visible ASCII character in quotes, any other byte by its
// value, so that the text stays plain and does not depend on what follows the byte.
std::string ShowByte(unsigned char c) {
  char shown[16];
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(shown, sizeof shown, "character '%c'", c);
  } else {
    std::snprintf(shown, sizeof shown, "byte 0x%02X", c);
  }
  return shown;
}

}  // namespace

// The syntax of one JSON value as a state machine over its bytes.
class Scanner {
 public:
  // kEndArrayOrObject is returned for inner closings too, so a caller has to ask ended() whether
  // the outermost one closed. kEnd means the top-level value was complete without this byte, even
  // when the byte is not allowed there.
  enum class Step { kContinue, kEndArrayOrObject, kEnd, kError };

  explicit Scanner(std::vector<std::size_t>* value_starts) : value_starts_(value_starts) {}

  // Reads the byte at offset of the text.
  Step Feed(unsigned char c, std::size_t offset) {
    offset_ = offset;
    return Read(c);
  }

  // Ends the text at offset: the fault there when the value is not complete, else none.
  std::optional<SyntaxFault> End(std::size_t offset) {
    // The error state is tested first: for "1 x" the blank has already set end_top_, and only the
    // error state tells of the x.
    if (state_ == State::kError) return fault_;
    if (end_top_) return std::nullopt;
    // A number or literal is complete at the end of the text; anything else open is cut short.
    if (Feed(' ', offset) != Step::kError && end_top_) return std::nullopt;
    // The blank fed above is not in the text, so a fault it caused is dropped: "tru" is reported
    // as ending too soon at offset 3, not as holding a wrong byte.
    return SyntaxFault{offset, "unexpected end of the text"};
  }

  bool ended() const { return end_top_; }
  const SyntaxFault& fault() const { return fault_; }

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
  // One entry per open array or object. An object's entry switches between key and value as its
  // ':' and ',' are read, which is how EndValue tells a finished key from a finished member value.
  enum class Container : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Step Read(unsigned char c) {
    // Returning consumes the byte; continue reads the same byte again under the new state. Each
    // such change leads to a state that returns, so the loop runs at most twice per call.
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
            // An empty object closes while its entry still awaits a key, and EndValue would demand
            // ':' there. Marking it as past a value lets '}' close it.
            stack_.back() = Container::kObjectValue;
            return EndValue(c);
          }
          state_ = State::kBeginString;
          continue;
        case State::kBeginString:
          if (IsSpace(c)) return Step::kContinue;
          if (c == '"') return MoveTo(State::kInString);
          return Fail(c, ", expected a member name in double quotes");
        case State::kEndValue:
          return EndValue(c);
        case State::kEndTop:
          // Fail's kError is not returned: the value itself is complete, so the caller gets kEnd.
          // A caller that goes on meets the fault at the next Feed or in End.
          if (!IsSpace(c)) Fail(c, " after the value");
          return Step::kEnd;
        case State::kInString:
          if (c == '"') return MoveTo(State::kEndValue);
          if (c == '\\') return MoveTo(State::kInStringEscape);
          if (c < 0x20) return Fail(c, " in a string");
          return Step::kContinue;
        case State::kInStringEscape:
          if (c == 'u') {
            hex_digits_ = 0;
            return MoveTo(State::kInStringEscapeU);
          }
          if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '\\' || c == '/' ||
              c == '"') {
            return MoveTo(State::kInString);
          }
          return Fail(c, " in an escape sequence");
        case State::kInStringEscapeU:
          if (!ascii::IsHexDigit(static_cast<char>(c)))
            return Fail(c, " in a \\u escape, expected a hex digit");
          if (++hex_digits_ == 4) state_ = State::kInString;
          return Step::kContinue;
        case State::kNegative:
          if (c == '0') return MoveTo(State::kZero);
          if (c >= '1' && c <= '9') return MoveTo(State::kDigits);
          return Fail(c, " in a number, expected a digit");
        case State::kDigits:
          if (IsDigit(c)) return Step::kContinue;
          // After the last digit the same bytes may follow as after a leading zero: a dot, an
          // exponent or the end of the number. A zero never leads back to kDigits, so "01" fails
          // at the 1.
          state_ = State::kZero;
          continue;
        case State::kZero:
          if (c == '.') return MoveTo(State::kDot);
          if (c == 'e' || c == 'E') return MoveTo(State::kExponent);
          // Only the byte after a number shows that it ended, and that byte belongs to what
          // surrounds it. In "[12]" the ']' both ends the 12 and closes the array.
          return EndValue(c);
        case State::kDot:
          if (IsDigit(c)) return MoveTo(State::kFraction);
          return Fail(c, " in a number, expected a digit");
        case State::kFraction:
          if (IsDigit(c)) return Step::kContinue;
          if (c == 'e' || c == 'E') return MoveTo(State::kExponent);
          return EndValue(c);
        case State::kExponent:
          if (c == '+' || c == '-') return MoveTo(State::kExponentSign);
          state_ = State::kExponentSign;
          continue;
        case State::kExponentSign:
          if (IsDigit(c)) return MoveTo(State::kExponentDigits);
          return Fail(c, " in a number, expected a digit");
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

  Step MoveTo(State next) {
    state_ = next;
    return Step::kContinue;
  }

  Step FailAt(std::string what) {
    state_ = State::kError;
    fault_ = SyntaxFault{offset_, std::move(what)};
    return Step::kError;
  }

  Step Fail(unsigned char c, std::string_view context) {
    std::string what = "unexpected " + ShowByte(c);
    what += context;
    return FailAt(std::move(what));
  }

  Step Push(Container container, State next) {
    stack_.push_back(container);
    if (stack_.size() > kMaxNestingDepth) {
      return FailAt("arrays and objects nested more than 10000 deep");
    }
    return MoveTo(next);
  }

  Step StartLiteral(std::string_view literal) {
    literal_ = literal;
    literal_matched_ = 1;
    return MoveTo(State::kLiteral);
  }

  Step Literal(unsigned char c) {
    if (c != static_cast<unsigned char>(literal_[literal_matched_])) {
      std::string context = ", expected ";
      context += literal_;
      return Fail(c, context);
    }
    if (++literal_matched_ == literal_.size()) state_ = State::kEndValue;
    return Step::kContinue;
  }

  Step BeginValue(unsigned char c) {
    if (IsSpace(c)) return Step::kContinue;
    const bool starts_value = c == '{' || c == '[' || c == '"' || c == '-' || IsDigit(c) ||
                              c == 't' || c == 'f' || c == 'n';
    if (!starts_value) return Fail(c, ", expected a value");
    // Recorded only once the byte is known to start a value. Keys pass through kBeginString and
    // never get here: {"a":[1,2]} records 0, 5, 6 and 8.
    if (value_starts_ != nullptr) value_starts_->push_back(offset_);
    switch (c) {
      case '{':
        return Push(Container::kObjectKey, State::kBeginStringOrEmpty);
      case '[':
        return Push(Container::kArrayValue, State::kBeginValueOrEmpty);
      case '"':
        return MoveTo(State::kInString);
      case '-':
        return MoveTo(State::kNegative);
      case '0':
        return MoveTo(State::kZero);
      case 't':
        return StartLiteral("true");
      case 'f':
        return StartLiteral("false");
      case 'n':
        return StartLiteral("null");
    }
    return MoveTo(State::kDigits);
  }

  Step EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      return Read(c);
    }
    if (IsSpace(c)) return MoveTo(State::kEndValue);
    switch (stack_.back()) {
      case Container::kObjectKey:
        if (c == ':') {
          stack_.back() = Container::kObjectValue;
          return MoveTo(State::kBeginValue);
        }
        return Fail(c, ", expected ':' after the member name");
      case Container::kObjectValue:
        if (c == ',') {
          stack_.back() = Container::kObjectKey;
          return MoveTo(State::kBeginString);
        }
        if (c == '}') return Pop();
        return Fail(c, ", expected ',' or '}'");
      case Container::kArrayValue:
        if (c == ',') return MoveTo(State::kBeginValue);
        if (c == ']') return Pop();
        return Fail(c, ", expected ',' or ']'");
    }
    return Step::kError;
  }

  // Closing the outermost container completes the value without waiting for another byte, unlike a
  // number or string. For "[[1]]" the first ']' leaves one entry and ended() false; the second
  // makes it true.
  Step Pop() {
    stack_.pop_back();
    state_ = stack_.empty() ? State::kEndTop : State::kEndValue;
    end_top_ = stack_.empty();
    return Step::kEndArrayOrObject;
  }

  std::vector<std::size_t>* const value_starts_;
  std::size_t offset_ = 0;
  State state_ = State::kBeginValue;
  std::vector<Container> stack_;
  bool end_top_ = false;
  int hex_digits_ = 0;
  std::string_view literal_;
  std::size_t literal_matched_ = 0;
  SyntaxFault fault_;
};

std::optional<SyntaxFault> WholeTextFault(std::string_view text,
                                          std::vector<std::size_t>* value_starts) {
  Scanner scanner(value_starts);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (scanner.Feed(static_cast<unsigned char>(text[i]), i) == Scanner::Step::kError) {
      return scanner.fault();
    }
  }
  return scanner.End(text.size());
}

std::optional<SyntaxFault> FirstValueFault(std::string_view text,
                                           std::vector<std::size_t>* value_starts) {
  Scanner scanner(value_starts);
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (scanner.Feed(static_cast<unsigned char>(text[i]), i)) {
      case Scanner::Step::kContinue:
        break;
      case Scanner::Step::kEndArrayOrObject:
        if (scanner.ended()) return std::nullopt;
        break;
      case Scanner::Step::kEnd:
        return std::nullopt;
      case Scanner::Step::kError:
        return scanner.fault();
    }
  }
  // The blank ends a number, string or literal that runs up to the end of the text. Any other
  // outcome, such as an open string, half a literal or no value at all, is reported as a text that
  // ends too soon.
  if (scanner.Feed(' ', text.size()) == Scanner::Step::kEnd) return std::nullopt;
  return SyntaxFault{text.size(), "unexpected end of the text"};
}

std::vector<Place> PlacesOf(std::string_view text, const std::vector<std::size_t>& offsets) {
  std::vector<Place> places;
  places.reserve(offsets.size());
  Place at{1, 1};
  std::size_t pos = 0;
  for (std::size_t offset : offsets) {
    while (pos < offset) {
      if (text[pos] == '\n') {
        ++at.line;
        at.column = 1;
        ++pos;
        continue;
      }
      const std::size_t length = utf8::SequenceLength(text, pos);
      // A zero length counts as one byte so that the walk moves on, and the min keeps it from
      // passing an offset that lies inside a sequence.
      pos += std::min(length == 0 ? 1 : length, offset - pos);
      ++at.column;
    }
    places.push_back(at);
  }
  return places;
}

std::string AtPlace(Place place, std::string_view what) {
  std::string text;
  if (place.line != 0) {
    text = "line " + std::to_string(place.line) + ", column " + std::to_string(place.column) + ": ";
  }
  text += what;
  return text;
}

std::string Describe(std::string_view text, const SyntaxFault& fault) {
  return AtPlace(PlacesOf(text, {fault.offset})[0], fault.what);
}

FirstValueEnd::FirstValueEnd() : scanner_(std::make_unique<Scanner>(nullptr)) {}
FirstValueEnd::~FirstValueEnd() = default;

std::optional<std::size_t> FirstValueEnd::Feed(std::string_view bytes) {
  // i counts within this call only, while the scanner's state lasts between calls: "12" gives
  // nullopt, and a following " " gives 1.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Offsets only place faults, which this does not report.
    switch (scanner_->Feed(static_cast<unsigned char>(bytes[i]), 0)) {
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

}  // namespace json::internal
