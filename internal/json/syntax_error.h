#pragma once

// Go's wording for malformed JSON, private to the json room. The parser finds errors; these
// functions only explain them, by running Go's scanner over the text up to the first fault.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace json::internal {

// Go's json.Unmarshal message for text read as one whole document ("unexpected end of JSON
// input", "invalid character 'x' after top-level value", ...). Empty when text is valid.
std::string DescribeWholeError(std::string_view text);

// Go's json.Decoder message for the first value of text ("EOF", "unexpected EOF", "invalid
// character 'x' looking for beginning of value", ...). Empty when the first value is valid.
std::string DescribeFirstError(std::string_view text);

class Scanner;

// Finds where the first JSON value of a stream ends, as Go's json.Decoder does, from bytes fed
// piece by piece: a value is complete at its closing bracket or quote, a number or literal at
// the first byte that cannot continue it, a malformed value at the byte that proves it so.
class FirstValueEnd {
 public:
  FirstValueEnd();
  ~FirstValueEnd();
  // Feeds the next bytes. Returns how many of them are needed to read the first value (through
  // the byte that decided it), or std::nullopt when every one was and more are wanted.
  std::optional<std::size_t> Feed(std::string_view bytes);

 private:
  std::unique_ptr<Scanner> scanner_;
};

}  // namespace json::internal
