#pragma once

// The request and response types every handler of the service works with, in the shape of a
// classic HTTP handler: a handler takes the response writer and the request and returns nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/files/files.h"
#include "internal/status/status.h"

namespace web {

// Header is an ordered multimap of header fields. Names are matched without regard to letter
// case and kept in canonical form ("content-type" is stored as "Content-Type").
class Header {
 public:
  // The first value of name, or the empty text when there is none.
  std::string Get(std::string_view name) const;
  // Every value of name, in the order received or added.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

  // "content-type" -> "Content-Type"; names holding characters outside a token stay as they are.
  static std::string CanonicalName(std::string_view name);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// RequestBody is the body of one request, read as it arrives: nothing of it is received before
// the handler asks, so a handler that refuses a request without reading its body costs nothing.
// Reads are sequential and may wait for the client; call them only from the handler's thread.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads up to size bytes into buffer; returns the number read (at least 1 while the body lasts),
  // 0 at the end. A failure to read (the client went away or stalled, malformed framing) gives
  // std::nullopt.
  virtual std::optional<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Reads everything that is left; false on a read failure.
  bool ReadAll(std::string* out);
};

// Request is one HTTP request as the server received it.
struct Request {
  std::string method;     // exactly as sent, letter case kept
  std::string target;     // the request target as sent
  std::string path;       // the percent-decoded path, without the query
  std::string raw_path;   // the path as sent, only when that differs from the default escaping of
                          // path; otherwise empty
  std::string raw_query;  // the text after the first "?", without it; empty when there is none
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string host;
  std::string remote_address;  // the connection's peer, "1.2.3.4:5678" or "[::1]:5678"
  // The client the request comes from, an IP address without a port: the peer, or the client
  // that a trusted proxy (ServerOptions::trusted_proxies) names (see client_address.h). Set by
  // the server; read it through ClientAddress().
  std::string client_address;
  Header header;
  std::shared_ptr<RequestBody> body;  // never null; an empty body reads as 0 bytes

  // The one address to use for anything about the client (the logs, the login's brake):
  // client_address, or for a request made without a server (as handlers' tests make them) the
  // host part of remote_address ("::1" of "[::1]:5000").
  std::string_view ClientAddress() const;
  // The path as a client would send it: raw_path when set, else the default escaping of path.
  std::string EscapedPath() const;
  // The first value of the query parameter key, as url.Values.Get reads it ("+" is a blank,
  // percent escapes decoded, pairs with bad escapes or holding ";" skipped); empty when absent.
  std::string QueryValue(std::string_view key) const;
};

// An open file whose bytes a response sends from the kernel (sendfile), without copying them
// through the process. The descriptor is closed when the last holder lets go of it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_.get(); }

 private:
  files::UniqueFd fd_;
};

// The pieces of a body too large to hold whole (an export of every record), made while the
// response is sent: ResponseWriter::WriteStream gives one to the server.
//
// The server asks for the next piece while it writes one, and for none further until that one
// has gone to the socket, so that a reply holds at most two pieces at a time (the one being sent
// and the next), whatever the client's speed; aim for pieces of about kStreamPieceSize bytes. An
// empty piece ends the body. A failure (a returned error or a thrown exception) ends the reply
// uncleanly, its message in the log: before the first piece the client gets the 500 reply, after
// it the connection is reset without the body's end, so that the client sees a broken download,
// never a short file that looks whole. After the end or a failure, or once the client has gone
// away or stalled past the server's time limit, Next is not called again.
//
// Threads. Next is called on a thread that may wait (it may use CPU and the disk), never on a
// network thread, one call at a time, each call possibly on another thread. While the server
// runs, the stream is destroyed on such a thread as well, since what it holds (a snapshot of a
// store) may be large.
//
// Ownership. The server holds the stream until the reply is done. The handler has returned by
// then and the request may be gone, so the stream holds whatever it reads (a snapshot by its
// shared_ptr, not a reference into it).
class BodyStream {
 public:
  static constexpr std::size_t kStreamPieceSize = 256 * 1024;

  virtual ~BodyStream() = default;
  // Replaces *piece (empty on each call) with the next bytes of the body; empty at the end.
  virtual Status Next(std::string* piece) = 0;
};

// ResponseWriter collects one response: a handler writes it, and once the handler has returned
// the server sends it (tests and fuzzers read it the same way). Nothing is sent while the
// handler runs, so a handler may write in any order that these rules allow.
//
// Headers set before the status is written go out with it; later changes to the header have no
// effect on what is sent. Writing body bytes writes status 200 first when no status was written.
// The server adds Date and Content-Length (the total of every body piece) and sends no body to a
// HEAD request. A handler that writes nothing sends 200 with an empty body.
//
// A streamed body (WriteStream) has no length: it goes out with chunked transfer coding to
// HTTP/1.1 clients and until the connection closes to HTTP/1.0 ones; any Content-Length of the
// handler is dropped. A HEAD request, or a status without a body, gets the header alone and the
// stream is never asked for a piece.
//
// Ownership. Bytes given to Write are copied. Bytes given to WriteShared stay where they are:
// owner keeps them alive, and they must not change until the response has been sent. Files given
// to WriteFile are shared: the descriptor stays open while the writer holds it. A stream given to
// WriteStream is the server's from then on (see BodyStream).
//
// Threads. A writer belongs to one request and is used by one thread at a time: the thread that
// runs the handler (a network thread, or a thread that may wait; see MayWait), then the server's
// thread that sends the response. It is not safe for use from two threads at once; a handler
// that hands work to another thread writes its response only after that work is done.
class ResponseWriter {
 public:
  // For the handler.

  Header& header() {
    // Once the status is written, the header a handler changes is a copy of the one sent.
    if (header_given_away_) {
      header_ = sent_header_;
      header_given_away_ = false;
    }
    return header_;
  }
  // The first call decides the status; later calls are ignored.
  void WriteStatus(int status);
  void Write(std::string_view bytes);
  // Appends length bytes of file from offset as a body piece sent from the kernel (sendfile).
  void WriteFile(std::shared_ptr<OpenFile> file, std::uint64_t offset, std::uint64_t length);
  // Appends bytes as a body piece sent from where they lie, without a copy (see Ownership).
  void WriteShared(std::shared_ptr<const void> owner, std::string_view bytes);
  // Makes stream the whole body (see BodyStream): what was written to the body before is
  // dropped, and body writes after it are ignored.
  void WriteStream(std::shared_ptr<BodyStream> stream);

  // Asks the server to run the handler again, from the start and with a fresh response, on a
  // thread that may wait, because answering here would mean waiting (see MayWait). Honoured
  // only where MayWait() is false; what was written before is discarded.
  void RunWhereWaitingIsAllowed() { run_elsewhere_ = true; }

  // For whoever sends or inspects the response once the handler has returned.

  bool run_elsewhere() const { return run_elsewhere_; }
  bool status_written() const { return status_.has_value(); }
  int status() const { return status_.value_or(200); }
  // The header as it stood when the status was written (the live header if never written).
  const Header& sent_header() const { return status_ ? sent_header_ : header_; }
  std::uint64_t body_size() const;
  bool streamed() const { return stream_ != nullptr; }
  // The stream of a streamed body, which the writer holds no more; null when there is none.
  std::shared_ptr<BodyStream> TakeStream() { return std::move(stream_); }
  // Hands each piece of the body, in the order written, to text (void(std::string_view bytes))
  // or to file (void(const OpenFile&, std::uint64_t offset, std::uint64_t length)). No piece is
  // empty. The bytes stay valid while the writer lives and is not written to.
  template <typename TextPiece, typename FilePiece>
  void ForEachBodyPiece(TextPiece&& text, FilePiece&& file) const {
    for (const Segment& segment : segments_) {
      if (segment.file) {
        file(*segment.file, segment.offset, segment.length);
      } else {
        text(segment.text());
      }
    }
  }

 private:
  // One piece of the body: copied bytes, shared bytes (owner set) or a file range (file set).
  struct Segment {
    std::string bytes;
    std::shared_ptr<const void> owner;  // keeps shared alive when set
    std::string_view shared;
    std::shared_ptr<OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // The segment's bytes, when it is no file range.
    std::string_view text() const { return owner ? shared : std::string_view(bytes); }
  };

  Header header_;
  Header sent_header_;
  std::optional<int> status_;
  bool header_given_away_ = false;  // header_ was moved into sent_header_
  std::vector<Segment> segments_;
  std::shared_ptr<BodyStream> stream_;
  bool run_elsewhere_ = false;
};

// Whether the calling thread may wait (for a lock, the disk, a client). False while a server's
// network thread runs a handler: such a handler that would have to wait calls
// ResponseWriter::RunWhereWaitingIsAllowed() instead.
bool MayWait();

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The plain-text error reply: drops Content-Length, sets "Content-Type: text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff", writes status and then message followed
// by one line break.
void Error(ResponseWriter& w, std::string_view message, int status);

// 404 "404 page not found" as an error reply.
void NotFound(ResponseWriter& w, const Request& r);

// A redirect: a url without a scheme that does not start with "/" is resolved against the
// request path; Location is set; for GET and HEAD, when no Content-Type was set, a short HTML
// body naming the target is written with "Content-Type: text/html; charset=utf-8".
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// The reason phrase of an HTTP status code ("Moved Permanently"), empty when unknown.
std::string_view StatusText(int status);

// Escapes text for use inside HTML (& < > " ').
std::string HtmlEscape(std::string_view text);

// The default escaping of a decoded path, as a URL's path is written.
std::string EscapePath(std::string_view path);

// The shortest equivalent slash-separated path (runs of "/" to one, "." pieces dropped, ".."
// removing the piece before it; "" gives "."). A trailing "/" is removed.
std::string CleanPath(std::string_view path);

// Whether c may stand in a token, such as a method or a header field name: an ASCII letter, a
// digit or one of "!#$%&'*+-.^_`|~".
bool IsTokenChar(char c);
// Whether text is a token: one or more token characters.
bool IsToken(std::string_view text);

// Decodes %XX escapes; with plus_as_blank "+" reads as a blank (query form). A bad escape gives
// std::nullopt.
std::optional<std::string> Unescape(std::string_view text, bool plus_as_blank);

}  // namespace web
