#pragma once

// A GET request for a path as a client sends it, for the targets that fuzz paths.

#include <optional>
#include <string>
#include <string_view>

#include "internal/web/http.h"

namespace fuzz {

// The request for raw_path (percent-encoded) and raw_query, with path and raw path set as the
// server sets them; std::nullopt when raw_path holds a bad escape, which the server refuses.
inline std::optional<web::Request> RequestForPath(std::string_view raw_path,
                                                  std::string_view raw_query) {
  std::optional<std::string> path = web::Unescape(raw_path, false);
  if (!path) return std::nullopt;
  web::Request r;
  r.method = "GET";
  r.target = std::string(raw_path);
  r.raw_query = std::string(raw_query);
  r.path = *path;
  if (web::EscapePath(r.path) != raw_path) r.raw_path = std::string(raw_path);
  return r;
}

}  // namespace fuzz
