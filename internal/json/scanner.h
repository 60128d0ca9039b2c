#pragma once

// Reading JSON syntax one byte at a time, private to the json room. The parser builds values;
// the scanner only checks the syntax, to say where a text first goes wrong and what is wrong
// there, to find where the first value of a stream ends, and to find where each value starts.
// The functions are pure and safe from any thread; a FirstValueEnd is used by one thread at a
// time.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace json::internal {

// Where a text first breaks the syntax: the byte offset of the byte that does (the text's size
// when the text ends too soon) and what is wrong there ("unexpected character 'x', expected a
// value", "unexpected end of the text").
struct SyntaxFault {
  std::size_t offset = 0;
  std::string what;
};

// The fault of text read as exactly one value with blanks around it, or std::nullopt when the
// text is such a value. value_starts, when given, receives the offset of the first byte of every
// value met before any fault, in document order; keys are not values.
std::optional<SyntaxFault> WholeTextFault(std::string_view text,
                                          std::vector<std::size_t>* value_starts = nullptr);

// As WholeTextFault for the first value of text: what follows the first value is not looked at.
std::optional<SyntaxFault> FirstValueFault(std::string_view text,
                                           std::vector<std::size_t>* value_starts = nullptr);

// The places of the offsets of text, which must be in increasing order (see Place).
std::vector<Place> PlacesOf(std::string_view text, const std::vector<std::size_t>& offsets);

// what, preceded by its place when the place is known: "line 3, column 14: " + what.
std::string AtPlace(Place place, std::string_view what);

// The failure text for a fault: "line 3, column 14: unexpected character 'x', expected a value".
std::string Describe(std::string_view text, const SyntaxFault& fault);

class Scanner;

// Finds where the first JSON value of a stream ends from bytes fed piece by piece: a value is
// complete at its closing bracket, a string, number or literal at the first byte after it, a
// malformed value at the byte that proves it so.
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
