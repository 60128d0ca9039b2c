#pragma once

// Serving files from a folder the way browsers and caches expect: folder listings, redirects to
// the canonical form of a path, content types, Last-Modified, conditional requests and byte
// ranges. No file is cached: every request opens its file afresh, and file bytes go out as
// sendfile segments of the response, never read into memory (only the first 512 bytes are read
// when the content type has to be guessed). The handlers keep nothing between requests but what
// they learnt of the root folder, and serve any number of them at once, on any threads; a file
// system failure is answered, never thrown.
//
// On a thread that may not wait (web::MayWait() false: a server's network thread) a handler
// makes only calls the kernel answers without waiting: only for a root folder already known to
// be on a local file system (a disk or memory, not a network or user-space one), a lookup of
// the root's path with its attributes as cached, paths beneath it from the kernel's cache alone
// and on that file system, and reads of bytes in the page cache. A request that
// needs more (the first one for a root folder, a folder listing, a path not in the cache, be it
// there or missing) calls ResponseWriter::RunWhereWaitingIsAllowed instead, and is answered
// alike where waiting is allowed.

#include <string>
#include <string_view>

#include "internal/web/http.h"

namespace fileserver {

// A handler serving the tree under root. The request path, with "/" put in front when missing,
// is cleaned and names a file or folder inside root: "..", escaped or not, never leads out of
// it, and neither does a symbolic link (one that points outside answers 404).
//   - a path ending in "/index.html" answers 301 to "./";
//   - a folder asked for without its final "/" answers 301 to "<name>/", a file asked for with
//     one answers 301 to "../<name>" (the query kept in both);
//   - a folder answers with its index.html if it has one, else with an HTML listing;
//   - a file answers with its bytes (see ServeFile for the headers and conditions);
//   - a missing file answers 404, an unreadable one 403, any other failure 500.
// Every method is served alike.
web::Handler FileServer(std::string root);

// A handler that passes next a copy of the request whose path and raw path (when present) lose
// prefix. When either does not get shorter the request is answered 404 instead. An empty prefix
// gives next itself.
web::Handler StripPrefix(std::string prefix, web::Handler next);

// Answers the request with the file or folder name. A request path ending in "/index.html"
// answers 301 to "./"; one holding a ".." piece answers 400. Files get their content type from
// the extension, else from their first bytes; Last-Modified; Accept-Ranges; 304 and 412 for
// If-None-Match, If-Modified-Since, If-Match and If-Unmodified-Since; 206 for one range or a
// multipart/byteranges body for several (If-Range honoured), 416 for ranges the file cannot
// satisfy.
void ServeFile(web::ResponseWriter& w, const web::Request& r, const std::string& name);

// The MIME type that the first bytes of a content suggest, by the WHATWG sniffing rules: at most
// the first 512 bytes are looked at; "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view first_bytes);

}  // namespace fileserver
