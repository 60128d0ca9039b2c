#pragma once

// The reply for one open file or folder: Last-Modified, the conditional request headers, ranges
// and the error replies of file serving.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/web/http.h"
#include "internal/web/http_date.h"

namespace fileserver {

// Sets Last-Modified from modtime, unless modtime is unknown (the zero time or the epoch).
void SetLastModified(web::Header& header, web::Instant modtime);

// Whether an If-Modified-Since on a GET or HEAD says the client's copy is current.
bool NotModifiedSince(const web::Request& r, web::Instant modtime);

// Whether r's If-None-Match names etag, compared weakly, or is "*".
bool NoneMatchNames(const web::Request& r, std::string_view etag);

// 304 without the headers that describe a body.
void WriteNotModified(web::ResponseWriter& w);

// An error reply that first drops the headers meant for a successful reply (Cache-Control,
// Content-Encoding, Etag, Last-Modified).
void ServeError(web::ResponseWriter& w, std::string_view message, int status);

// Answers with size bytes of file: Last-Modified, the preconditions, the content type (unless
// one is set already: from name's extension, else sniffed from the file's first bytes), and the
// whole body or the requested ranges as sendfile segments.
void ServeContent(web::ResponseWriter& w, const web::Request& r, std::string_view name,
                  web::Instant modtime, std::int64_t size,
                  const std::shared_ptr<web::OpenFile>& file);

}  // namespace fileserver
