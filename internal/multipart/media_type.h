#pragma once

// Taking apart header values of the form "type/subtype; name=value; ..." (Content-Type,
// Content-Disposition), with the parameter extensions of RFC 2231. A pure function: safe from any
// thread, and a value that does not read is Invalid.

#include <map>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace multipart {

struct MediaType {
  std::string type;                           // in lower case, blanks around it removed
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses value: a token or token/token, then parameters, each a token name, "=" and a token or a
// quoted string (a backslash escapes the special characters that follow it). RFC 2231 pieces
// (name*0, name*1*, ...) are joined and charset-marked values (name*=UTF-8''%E5%AE%A2) decoded;
// such a value, when it decodes, wins over a plain one of the same name. A trailing ";" is fine.
// A value of any other shape, or a name given twice with different values, is an error.
Status ParseMediaType(std::string_view value, MediaType* media_type);

}  // namespace multipart
