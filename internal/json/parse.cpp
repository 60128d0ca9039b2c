// Reading JSON text into json::Value with Boost.JSON's event parser.

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <optional>

#include "internal/ascii/ascii.h"
#include "internal/json/json.h"
#include "internal/json/scanner.h"
#include "internal/utf8/utf8.h"

namespace json {
namespace {

namespace boost_json = boost::json;
using boost_json::error_code;

constexpr std::size_t kMaxDepth = 10000;

using ElementSink = std::function<Status(const Value&)>;

// Builds a Value from the parser's events. Containers under construction wait on a stack of
// their own, so deep documents do not deepen the call stack here.
class ValueBuilder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    open_.push_back(Container{.is_object = false, .place = NextPlace()});
    open_.back().items.reserve(SizeHint());
    return true;
  }
  bool on_array_end(std::size_t size, error_code&) { return Close(size); }
  bool on_object_begin(error_code&) {
    open_.push_back(Container{.is_object = true, .place = NextPlace()});
    open_.back().members.reserve(SizeHint());
    return true;
  }
  bool on_object_end(std::size_t size, error_code&) { return Close(size); }

  bool on_string_part(boost_json::string_view part, std::size_t, error_code&) {
    return Collect(part);
  }
  bool on_string(boost_json::string_view part, std::size_t, error_code&) {
    Collect(part);
    return Add(Value::String(TakeText()));
  }
  bool on_key_part(boost_json::string_view part, std::size_t, error_code&) { return Collect(part); }
  bool on_key(boost_json::string_view part, std::size_t, error_code&) {
    Collect(part);
    open_.back().members.emplace_back(TakeText(), Value());
    return true;
  }

  bool on_number_part(boost_json::string_view part, error_code&) { return Collect(part); }
  bool on_int64(std::int64_t number, boost_json::string_view part, error_code&) {
    Collect(part);
    return Add(Value::Number(TakeNumberText(), static_cast<double>(number)));
  }
  bool on_uint64(std::uint64_t number, boost_json::string_view part, error_code&) {
    Collect(part);
    return Add(Value::Number(TakeNumberText(), static_cast<double>(number)));
  }
  bool on_double(double number, boost_json::string_view part, error_code&) {
    Collect(part);
    std::string text = TakeNumberText();
    // Boost's conversion may be off in the last bit; from_chars rounds to the nearest double.
    // Out of range it leaves number alone, with Boost's infinity or zero.
    std::from_chars(text.data(), text.data() + text.size(), number);
    return Add(Value::Number(std::move(text), number));
  }

  bool on_bool(bool b, error_code&) { return Add(Value::Bool(b)); }
  bool on_null(error_code&) { return Add(Value::Null()); }
  bool on_comment_part(boost_json::string_view, error_code&) { return true; }
  bool on_comment(boost_json::string_view, error_code&) { return true; }

  Value TakeResult() { return std::move(result_); }

  // Gives the values the places of places, which holds one for each value of the text in
  // document order.
  void PlaceValues(const std::vector<Place>* places) { places_ = places; }

  // Hands each element of a top-level array to sink as soon as it is complete instead of keeping
  // it. After the first failure of sink no more elements are handed over.
  void StreamTopLevelElements(const ElementSink* sink) { sink_ = sink; }
  const Status& sink_status() const { return sink_status_; }

 private:
  struct Container {
    bool is_object;
    Place place;
    std::vector<Value> items = {};
    std::vector<Value::Member> members = {};
  };

  bool Collect(boost_json::string_view part) {
    text_.append(part.data(), part.size());
    return true;
  }

  std::string TakeNumberText() {
    std::string text = std::move(text_);
    text_.clear();
    return text;
  }

  // Strings and keys: raw bytes that are not valid UTF-8 read as U+FFFD, one per bad byte.
  std::string TakeText() {
    std::string text = TakeNumberText();
    utf8::ReplaceInvalid(text);
    return text;
  }

  // The place of the value that begins now: values begin in document order.
  Place NextPlace() {
    const std::size_t ordinal = values_begun_++;
    return places_ != nullptr && ordinal < places_->size() ? (*places_)[ordinal] : Place();
  }

  bool Add(Value value) { return AddPlaced(std::move(value), NextPlace()); }

  bool AddPlaced(Value value, Place place) {
    value.set_place(place);
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (Container& parent = open_.back(); parent.is_object) {
      parent.members.back().second = std::move(value);
    } else if (sink_ != nullptr && open_.size() == 1) {
      if (sink_status_.ok()) sink_status_ = (*sink_)(value);
    } else {
      parent.items.push_back(std::move(value));
    }
    return true;
  }

  // Containers at one depth tend to be alike (the records of a data file), so the size of the
  // last one closed there sizes the next.
  std::size_t SizeHint() {
    if (size_hints_.size() < open_.size()) size_hints_.resize(open_.size(), 0);
    return size_hints_[open_.size() - 1];
  }

  bool Close(std::size_t size) {
    size_hints_[open_.size() - 1] = size;
    Container done = std::move(open_.back());
    open_.pop_back();
    return AddPlaced(done.is_object ? Value::Object(std::move(done.members))
                                    : Value::Array(std::move(done.items)),
                     done.place);
  }

  std::vector<Container> open_;
  std::vector<std::size_t> size_hints_;
  const ElementSink* sink_ = nullptr;
  Status sink_status_;
  const std::vector<Place>* places_ = nullptr;
  std::size_t values_begun_ = 0;
  std::string text_;
  Value result_;
};

// The UTF-16 code unit of the \uXXXX escape at text[pos], or -1 when none stands there.
int EscapedCodeUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = ascii::HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// A \u escape of an unpaired UTF-16 surrogate reads as U+FFFD; Boost refuses it. Returns the
// text with each such escape rewritten to \ufffd, or nothing when it holds none. The rewrite
// keeps every byte offset, and the syntax rules do not look at what the hex digits mean, so the
// text stays exactly as valid or invalid as it was. Backslashes outside strings make the
// text invalid anyway, so every backslash can be read as the start of an escape.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view text) {
  std::optional<std::string> fixed;
  for (std::size_t pos = text.find('\\'); pos != std::string_view::npos;) {
    std::size_t next = pos + 2;
    const int unit = EscapedCodeUnit(text, pos);
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const int following = unit <= 0xDBFF ? EscapedCodeUnit(text, pos + 6) : -1;
      if (following >= 0xDC00 && following <= 0xDFFF) {
        next = pos + 12;
      } else {
        if (!fixed) fixed.emplace(text);
        fixed->replace(pos + 2, 4, "fffd");
        next = pos + 6;
      }
    }
    pos = text.find('\\', next);
  }
  return fixed;
}

enum class Extent { kFirstValue, kWholeText };

struct ParseOptions {
  const ElementSink* sink = nullptr;           // takes the elements of a top-level array
  const std::vector<Place>* places = nullptr;  // the place of every value, in document order
};

// Parses text into *out. A failure of the sink is left in *sink_failure (when given) rather
// than returned, since a syntax error anywhere outranks it.
Status Parse(std::string_view text, Extent extent, Value* out, const ParseOptions& options = {},
             Status* sink_failure = nullptr) {
  const std::optional<std::string> fixed = ReplaceLoneSurrogateEscapes(text);
  const std::string_view input = fixed ? std::string_view(*fixed) : text;

  boost_json::parse_options limits;
  limits.max_depth = kMaxDepth;
  limits.allow_invalid_utf8 = true;
  boost_json::basic_parser<ValueBuilder> parser(limits);
  parser.handler().StreamTopLevelElements(options.sink);
  parser.handler().PlaceValues(options.places);
  error_code error;
  std::size_t used = 0;
  try {
    used = parser.write_some(false, input.data(), input.size(), error);
  } catch (const std::exception& exception) {
    return Status::Invalid(exception.what());
  }
  if (!error && (extent == Extent::kFirstValue || used == input.size())) {
    *out = parser.handler().TakeResult();
    if (sink_failure != nullptr) *sink_failure = parser.handler().sink_status();
    return Status::OK();
  }
  const std::optional<internal::SyntaxFault> fault = extent == Extent::kFirstValue
                                                         ? internal::FirstValueFault(input)
                                                         : internal::WholeTextFault(input);
  // The syntax allows what Boost's own limits refuse (an exponent beyond 32 bits); say what
  // Boost says.
  if (!fault) return Status::Invalid(error.message());
  return Status::Invalid(internal::Describe(input, *fault));
}

// Reads text, which parsed before, again with the place of every value, and hands element
// number failed over to each_element once more, so that its failure can say where it was met.
// Gives that failure, or failure when each_element takes the element this time.
Status PlaceElementFailure(std::string_view text, const ElementSink& each_element,
                           std::size_t failed, Status failure) {
  std::vector<std::size_t> starts;
  if (internal::WholeTextFault(text, &starts)) return failure;
  const std::vector<Place> places = internal::PlacesOf(text, starts);
  std::size_t index = 0;
  const ElementSink again = [&](const Value& element) {
    return index++ == failed ? each_element(element) : Status::OK();
  };
  Value top;
  Status placed;
  if (!Parse(text, Extent::kWholeText, &top, {.sink = &again, .places = &places}, &placed).ok()) {
    return failure;
  }
  return placed.ok() ? failure : placed;
}

}  // namespace

Status ParseFirst(std::string_view text, Value* out) {
  std::vector<std::size_t> starts;
  if (const auto fault = internal::FirstValueFault(text, &starts)) {
    return Status::Invalid(internal::Describe(text, *fault));
  }
  const std::vector<Place> places = internal::PlacesOf(text, starts);
  return Parse(text, Extent::kFirstValue, out, {.places = &places});
}

Status ReadFirst(const std::function<std::optional<std::size_t>(char*, std::size_t)>& read,
                 Value* out, std::size_t max_bytes) {
  internal::FirstValueEnd end;
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    std::optional<std::size_t> got = read(buffer, sizeof buffer);
    if (!got) return Status::IoError("unable to read the input");
    if (*got == 0) break;
    std::string_view piece(buffer, *got);
    std::optional<std::size_t> needed = end.Feed(piece);
    text.append(piece.substr(0, needed.value_or(piece.size())));
    if (text.size() > max_bytes) return Status::Invalid("value too large");
    if (needed) break;
  }
  return ParseFirst(text, out);
}

Status ParseWhole(std::string_view text, Value* out) {
  return Parse(text, Extent::kWholeText, out);
}

Status ParseWholeArray(std::string_view text,
                       const std::function<Status(const Value&)>& each_element) {
  std::size_t handed = 0;
  const ElementSink counted = [&](const Value& element) {
    ++handed;
    return each_element(element);
  };
  Value top;
  Status element_failure;
  if (Status s = Parse(text, Extent::kWholeText, &top, {.sink = &counted}, &element_failure);
      !s.ok()) {
    return s;
  }
  if (!element_failure.ok()) {
    return PlaceElementFailure(text, each_element, handed - 1, std::move(element_failure));
  }
  if (top.is_null() || top.kind() == Value::Kind::kArray) return Status::OK();
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return Status::Invalid(
      internal::AtPlace(internal::PlacesOf(text, {start})[0], "expected an array"));
}

}  // namespace json
