/*
 * Implements what handlers work with: header fields, lookups in a request, a response recorded as
 * status, header and body, and text helpers for paths, queries and HTML. Every body write goes
 * through WriteStatus first, so the first write settles the status as 200 unless one was given
 * before. Error and Redirect depend on that order: fields first, then status, then body. A body is
 * either a list of segments or one stream, and a stream displaces the segments.
 */
#include "internal/web/http.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/ascii/ascii.h"

namespace web {
namespace {

using ascii::EqualsIgnoreCase;

// Characters a path keeps unescaped: ASCII letters and digits and "-_.~$&+,/:;=@", which is what
// RFC 3986 allows in a path less "!'()*".
bool PathKeeps(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendEscape(unsigned char c, std::string& out) {
  out.push_back('%');
  ascii::AppendHex(c, ascii::LetterCase::kUpper, out);
}

}  // namespace

bool IsTokenChar(char c) {
  // Built at compile time, so a test costs one table lookup.
  static constexpr auto kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  // char may be signed, and without the cast a byte such as 0xE9 would become a negative index.
  return kTokenChars[static_cast<unsigned char>(c)];
}

bool IsToken(std::string_view text) {
  // all_of holds for an empty range, so empty text has to be refused separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string Header::CanonicalName(std::string_view name) {
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    // A name that is no token comes back exactly as given, even when its first letters were
    // already changed in the copy. Otherwise "content-TYPE" becomes "Content-Type".
    if (!IsTokenChar(c)) return std::string(name);
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return canonical;
}

// The first field of that name wins. An absent field and an empty one both read as ""; Has tells
// them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removes every field of that name, so exactly one is left afterwards, at the end of the list.
  // value must not view a field being replaced, since it is read only after the removal.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Most headers, sent or received, hold a handful of fields: room for them at once.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(CanonicalName(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

// Appends to what out already holds. On failure the bytes read so far stay in out, so a caller
// must look at the result before using them.
bool RequestBody::ReadAll(std::string* out) {
  char buffer[64 * 1024];
  while (true) {
    std::optional<std::size_t> got = Read(buffer, sizeof buffer);
    if (!got) return false;
    if (*got == 0) return true;
    out->append(buffer, *got);
  }
}

std::string_view Request::ClientAddress() const {
  if (!client_address.empty()) return client_address;
  std::string_view address = remote_address;
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:8080" is cut to "[::1]" and then, without brackets, to "::1". The result is a view into
  // this request and must not outlive it.
  const std::size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) address = address.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return address;
}

std::string Request::EscapedPath() const { return raw_path.empty() ? EscapePath(path) : raw_path; }

std::string Request::QueryValue(std::string_view key) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair that holds a semicolon or a broken escape is skipped rather than failing the whole
    // query: for the key a, "a=%zz&a=1" gives "1".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> name = Unescape(pair.substr(0, eq), true);
    if (!name) continue;
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    if (*name == key) return *value;
  }
  return "";
}

void ResponseWriter::WriteStatus(int status) {
  // The first status wins, and with it the header as it stood at that moment; later calls change
  // neither.
  if (status_) return;
  status_ = status;
  sent_header_ = std::move(header_);
  header_given_away_ = true;
}

void ResponseWriter::Write(std::string_view bytes) {
  // Does nothing when a status was already given. It runs even for empty bytes, so an empty write
  // also settles the status.
  WriteStatus(200);
  if (bytes.empty() || stream_) return;
  // Plain bytes join the last segment only if that one holds plain bytes too. After a file or
  // shared segment a new one begins, which keeps the body in the order written.
  if (segments_.empty() || segments_.back().file || segments_.back().owner) {
    segments_.emplace_back();
  }
  segments_.back().bytes.append(bytes);
}

void ResponseWriter::WriteShared(std::shared_ptr<const void> owner, std::string_view bytes) {
  WriteStatus(200);
  if (bytes.empty() || stream_) return;
  Segment segment;
  // Only a view of the bytes is stored; holding the owner in the segment is what keeps them alive
  // until the segment is gone.
  segment.owner = std::move(owner);
  segment.shared = bytes;
  segments_.push_back(std::move(segment));
}

// Records which range of the file belongs to the body; nothing is read from it here.
void ResponseWriter::WriteFile(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                               std::uint64_t length) {
  WriteStatus(200);
  if (length == 0 || stream_) return;
  Segment segment;
  segment.file = std::move(file);
  segment.offset = offset;
  segment.length = length;
  segments_.push_back(std::move(segment));
}

void ResponseWriter::WriteStream(std::shared_ptr<BodyStream> stream) {
  WriteStatus(200);
  if (stream_) return;
  // The stream becomes the whole body: segments written earlier are dropped, and later writes, a
  // second stream among them, are ignored.
  segments_.clear();
  stream_ = std::move(stream);
}

// Counts segments only, so a streamed body gives 0 here.
std::uint64_t ResponseWriter::body_size() const {
  std::uint64_t size = 0;
  for (const Segment& segment : segments_)
    size += segment.file ? segment.length : segment.text().size();
  return size;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // A length set earlier was meant for another body than this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteStatus(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_text, int status) {
  std::string url(url_text);
  std::size_t colon = url.find(':');
  // A colon marks a scheme only if it comes before any "/", "?" or "#" and the text starts with a
  // letter: "mailto:x" has one, "/a:b" and "a?b:c" have none.
  bool has_scheme = colon != std::string::npos && colon > 0 && url.find_first_of("/?#") > colon &&
                    std::isalpha(static_cast<unsigned char>(url[0]));
  bool has_host = url.rfind("//", 0) == 0;
  if (!has_scheme && !has_host) {
    std::string old_path = r.path.empty() ? "/" : r.path;
    // A relative target replaces what follows the last slash of the request's path: "b" asked from
    // "/docs/a" becomes "/docs/b".
    if (url.empty() || url[0] != '/') url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    std::string query;
    // The query is set aside so that CleanPath does not fold slashes and dots inside it.
    if (std::size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // CleanPath drops a final slash, which would change the target: "../img/" from "/docs/a" is
    // cleaned to "/img" and must end as "/img/".
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  std::string location;
  for (unsigned char c : url) {
    // Only bytes outside ASCII are escaped, so escapes already in the target are not escaped
    // twice.
    if (c >= 0x80) {
      AppendEscape(c, location);
    } else {
      location.push_back(static_cast<char>(c));
    }
  }
  Header& h = w.header();
  // Has to be asked before the type is set below, as the answer also decides about the body. A
  // caller that chose its own type gets no generated link; HEAD gets the type but no body.
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteStatus(status);
  if (!had_content_type && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) +
            "</a>.\n\n");
  }
}

// A code not listed, such as 418, gives an empty text. The views point at string literals and stay
// valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Quotes are replaced too, so the result can stand inside an attribute, as in Redirect. One pass
// over the input means the "&" of an inserted entity is not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Expects an unescaped path: "%" is not among the characters kept, so "a%20b" would become
// "a%2520b". Slashes are kept, so the path keeps its pieces.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscape(c, out);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  // Views into path, used as a stack: ".." takes off the piece before it.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // Empty pieces come from doubled, leading or final slashes and, like ".", add nothing.
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      // "a/../b" becomes "b". With nothing left to take off, a rooted path drops the "..", so
      // "/../a" is "/a", while a relative one keeps it, so "../../a" stays whole.
      if (!pieces.empty() && pieces.back() != "..") {
        pieces.pop_back();
      } else if (!rooted) {
        pieces.push_back(piece);
      }
    } else {
      pieces.push_back(piece);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(pieces[i]);
  }
  // A relative path that cancels itself out, such as "a/..", is named "." rather than left empty.
  return out.empty() ? "." : out;
}

std::optional<std::string> Unescape(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" at the end is refused, while "%41" passes and gives 4 * 16
      // + 1 = 65, an "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int high = ascii::HexDigitValue(text[i + 1]);
      int low = ascii::HexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Steps over the two digits; the loop itself steps over the "%".
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace web
