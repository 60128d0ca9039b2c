#pragma once

// Go's wording for malformed JSON, private to the json room. The parser finds errors; these
// functions only explain them, by running Go's scanner over the text up to the first fault.

#include <string>
#include <string_view>

namespace json::internal {

// Go's json.Unmarshal message for text read as one whole document ("unexpected end of JSON
// input", "invalid character 'x' after top-level value", ...). Empty when text is valid.
std::string DescribeWholeError(std::string_view text);

// Go's json.Decoder message for the first value of text ("EOF", "unexpected EOF", "invalid
// character 'x' looking for beginning of value", ...). Empty when the first value is valid.
std::string DescribeFirstError(std::string_view text);

}  // namespace json::internal
