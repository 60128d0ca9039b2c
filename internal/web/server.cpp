#include "internal/web/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/logging/logging.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bodies up to this size stay in memory; larger ones go to a temporary file.
constexpr std::size_t kMemoryBodyLimit = 1 << 20;
// Room for 1 MiB of header fields plus the read-ahead slack clients of other servers expect.
constexpr std::uint32_t kHeaderLimit = (1 << 20) + 4096;
constexpr std::size_t kBodyChunkSize = 64 * 1024;
// The most one connection sends from a file before letting other connections have a turn.
constexpr std::uint64_t kSendFileTurn = 4 << 20;
// How long a closing connection keeps reading what the client still sends, so that unread
// bytes do not turn the close into a reset that destroys the reply in flight.
constexpr std::chrono::milliseconds kLingerTime(500);

constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kErrorReplyHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the comma-separated header value holds token, compared without letter case.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    std::size_t first = piece.find_first_not_of(" \t");
    std::size_t last = piece.find_last_not_of(" \t");
    if (first != std::string_view::npos &&
        EqualsIgnoreCase(piece.substr(first, last - first + 1), token)) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view TrimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

// --- Request bodies -------------------------------------------------------------------------

class StringBody : public RequestBody {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}

  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t count = std::min(size, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }
  std::uint64_t Size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// A body in an unlinked temporary file, which disappears with the descriptor.
class TempFileBody : public RequestBody {
 public:
  TempFileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~TempFileBody() override { ::close(fd_); }
  TempFileBody(const TempFileBody&) = delete;
  TempFileBody& operator=(const TempFileBody&) = delete;

  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset_));
    while (true) {
      ssize_t got = ::pread(fd_, buffer, wanted, static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      offset_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }
  std::uint64_t Size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

int OpenTempFile() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/upload-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Collects a request body as it arrives: in memory while small, then in a temporary file.
class BodySpool {
 public:
  BodySpool() = default;
  ~BodySpool() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // False when the temporary file cannot be made or written.
  bool Append(const char* data, std::size_t size) {
    size_ += size;
    if (fd_ < 0 && memory_.size() + size <= kMemoryBodyLimit) {
      memory_.append(data, size);
      return true;
    }
    if (fd_ < 0) {
      fd_ = OpenTempFile();
      if (fd_ < 0 || !WriteAll(fd_, memory_.data(), memory_.size())) return false;
      std::string().swap(memory_);
    }
    return WriteAll(fd_, data, size);
  }

  // Hands over the body collected so far and starts afresh for the next request.
  std::shared_ptr<RequestBody> Finish() {
    std::shared_ptr<RequestBody> body;
    if (fd_ < 0) {
      body = std::make_shared<StringBody>(std::exchange(memory_, {}));
    } else {
      body = std::make_shared<TempFileBody>(fd_, size_);
      fd_ = -1;
    }
    size_ = 0;
    return body;
  }

 private:
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// --- Request targets ------------------------------------------------------------------------

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Characters a host may hold without escaping: unreserved and sub-delims, plus the ones a
// port or an IPv6 literal brings.
bool HostKeeps(unsigned char c) {
  return c >= 0x80 || std::isalnum(c) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// Decodes the host of an absolute request target; std::nullopt when it is not a valid host.
std::optional<std::string> ParseHost(std::string_view authority) {
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.starts_with('[')) {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos || !ValidOptionalPort(host.substr(end + 1))) {
      return std::nullopt;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') {
      // Only non-ASCII bytes may be escaped in a host, and "%25" in IPv6 zones.
      if (i + 2 >= host.size() || (host[i + 1] < '8' && host.substr(i, 3) != "%25")) {
        return std::nullopt;
      }
    } else if (!HostKeeps(c)) {
      return std::nullopt;
    }
  }
  return Unescape(host, false);
}

// Splits a request target into path, raw path, query and the host an absolute target names.
// False when the target is no valid request URI: no leading "/" without a scheme, a bad host,
// or a bad percent escape in the path.
bool ParseTarget(std::string_view target, Request* r, std::string* target_host) {
  if (target.empty()) return false;
  if (target == "*") {
    r->path = "*";
    return true;
  }
  std::string_view scheme;
  std::string_view rest = target;
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned char c = target[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = target.substr(0, i);
      rest = target.substr(i + 1);
    }
    break;
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    r->raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) return !scheme.empty();
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    std::optional<std::string> host = ParseHost(authority.substr(0, slash));
    if (!host) return false;
    *target_host = std::move(*host);
  }
  std::optional<std::string> path = Unescape(rest, false);
  if (!path) return false;
  r->path = std::move(*path);
  if (EscapePath(r->path) != rest) r->raw_path = std::string(rest);
  return true;
}

// Characters a Host header may hold.
bool ValidHostHeader(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
  });
}

std::string FormatAddress(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// "Tue, 15 Nov 1994 08:12:31 GMT", the only form of Date a server sends.
std::string HttpDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// The parser takes only HTTP/1.0 and 1.1; a request line that is well formed but names another
// major version deserves the answer for an unsupported version, not for a malformed request.
bool NamesOtherMajorVersion(std::string_view received) {
  std::size_t end = received.find("\r\n");
  if (end == std::string_view::npos || end < 8) return false;
  std::string_view version = received.substr(end - 8, 8);
  return version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
         version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) &&
         version[5] != '1';
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::optional<std::uint64_t> ParseContentLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A reply the server writes by itself and then closes the connection: "400 Bad Request" and
// its kind.
std::string ErrorReply(std::string_view status, std::string_view body) {
  std::string reply = "HTTP/1.1 ";
  reply.append(status).append(kErrorReplyHeaders).append(body);
  return reply;
}

std::string ErrorReply(std::string_view status) { return ErrorReply(status, status); }

}  // namespace

// --- Server state and connections -----------------------------------------------------------

struct Server::State {
  explicit State(Handler h)
      : handler(std::move(h)),
        io(static_cast<int>(IoThreads())),
        acceptor(io),
        accept_retry(io),
        workers(std::max<std::size_t>(16, 4 * IoThreads())) {}

  static unsigned IoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

  void Accept();

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::chrono::milliseconds accept_delay{0};
  // Handlers run here, away from the network threads, since they block on files.
  asio::thread_pool workers;
};

namespace {

// One request and the response its handler builds.
struct Exchange {
  Request request;
  ResponseWriter writer;
};

// Session serves one connection: it reads a request in full, has the handler build the
// response on a worker, writes the response and reads the next request. Everything but the
// handler runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const Handler& handler, asio::thread_pool& workers, tcp::socket socket)
      : handler_(handler),
        workers_(workers),
        socket_(std::move(socket)),
        linger_timer_(socket_.get_executor()) {}

  void Start() {
    error_code ignored;
    socket_.native_non_blocking(true, ignored);
    tcp::endpoint peer = socket_.remote_endpoint(ignored);
    remote_address_ = FormatAddress(peer);
    ReadHeader();
  }

 private:
  // The bytes of a response still to be written: text or a range of an open file.
  struct Piece {
    std::string_view bytes;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  static bool IsParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void OnHeader(error_code ec, std::size_t) {
    if (ec == http::error::header_limit) {
      return WriteAndClose(ErrorReply("431 Request Header Fields Too Large"));
    }
    if (ec == http::error::bad_transfer_encoding) {
      return WriteAndClose(ErrorReply("501 Not Implemented", "Unsupported transfer encoding"));
    }
    if (ec == http::error::bad_version &&
        NamesOtherMajorVersion(beast::buffers_to_string(buffer_.data()))) {
      return WriteAndClose(
          ErrorReply("505 HTTP Version Not Supported: unsupported protocol version"));
    }
    if (IsParseError(ec)) return WriteAndClose(ErrorReply("400 Bad Request"));
    if (ec) return Close();

    exchange_ = std::make_shared<Exchange>();
    if (std::optional<std::string> refusal = FillRequest()) return WriteAndClose(*refusal);

    const auto& message = parser_->get();
    std::string expect(message[http::field::expect]);
    if (HasToken(expect, "100-continue")) {
      if (message.version() >= 11 && !parser_->is_done()) {
        return asio::async_write(socket_, asio::buffer(kContinueReply),
                                 [self = shared_from_this()](error_code ec, std::size_t) {
                                   if (ec) return self->Close();
                                   self->ReadBody();
                                 });
      }
    } else if (!expect.empty()) {
      ResponseWriter& w = exchange_->writer;
      w.header().Set("Connection", "close");
      w.WriteHeader(417);
      return Respond();
    }
    ReadBody();
  }

  // Fills the exchange's request from the parsed header. Gives the error reply instead when the
  // request cannot be served.
  std::optional<std::string> FillRequest() {
    const auto& message = parser_->get();
    Request& r = exchange_->request;
    r.method = std::string(message.method_string());
    r.target = std::string(message.target());
    r.version = message.version();
    r.remote_address = remote_address_;
    std::string target_host;
    if (!ParseTarget(r.target, &r, &target_host)) return ErrorReply("400 Bad Request");
    std::vector<std::string> hosts;
    for (const auto& field : message) {
      std::string_view value = TrimBlanks(field.value());
      if (EqualsIgnoreCase(field.name_string(), "Host")) {
        hosts.emplace_back(value);
      } else {
        r.header.Add(field.name_string(), value);
      }
    }
    if (hosts.size() > 1) return ErrorReply("400 Bad Request: too many Host headers");
    if (r.version >= 11 && hosts.empty()) {
      return ErrorReply("400 Bad Request: missing required Host header");
    }
    if (!hosts.empty() && !ValidHostHeader(hosts[0])) {
      return ErrorReply("400 Bad Request: malformed Host header");
    }
    r.host = !target_host.empty() ? target_host : hosts.empty() ? "" : hosts[0];
    wants_close_ = !message.keep_alive();
    wants_keep_alive_10_ = r.version == 10 && !wants_close_;
    return std::nullopt;
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    http::async_read(socket_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (IsParseError(ec)) return WriteAndClose(ErrorReply("400 Bad Request"));
    if (ec) return Close();
    std::size_t received = chunk_.size() - parser_->get().body().size;
    if (!spool_.Append(chunk_.data(), received)) {
      return WriteAndClose(ErrorReply("500 Internal Server Error"));
    }
    ReadBody();
  }

  void Dispatch() {
    Request& r = exchange_->request;
    r.body = spool_.Finish();
    if (r.method == "OPTIONS" && r.target == "*") {
      // "OPTIONS *" asks about the server itself; no handler takes it.
      exchange_->writer.header().Set("Content-Length", "0");
      exchange_->writer.WriteHeader(200);
      return Respond();
    }
    asio::post(workers_, [self = shared_from_this(), exchange = exchange_] {
      bool failed = false;
      try {
        self->handler_(exchange->writer, exchange->request);
      } catch (const std::exception& e) {
        logging::Println("http: panic serving " + exchange->request.remote_address + ": " +
                         e.what());
        failed = true;
      } catch (...) {
        logging::Println("http: panic serving " + exchange->request.remote_address);
        failed = true;
      }
      int status = exchange->writer.status();
      if (status < 100 || status > 999) failed = true;
      // The body is done with; a spooled upload's file goes now, not with the reply.
      exchange->request.body.reset();
      asio::post(self->socket_.get_executor(), [self, failed] {
        if (failed) return self->WriteAndClose(ErrorReply("500 Internal Server Error"));
        self->Respond();
      });
    });
  }

  // Writes the exchange's response: status line, header, body, as HTTP/1.1 framing wants.
  void Respond() {
    const Request& r = exchange_->request;
    const ResponseWriter& w = exchange_->writer;
    int status = w.status();
    bool is_head = r.method == "HEAD";
    bool body_allowed = BodyAllowed(status);
    std::uint64_t body_size = w.body_size();

    Header header = w.sent_header();
    header.Del("Transfer-Encoding");
    if (!body_allowed) {
      header.Del("Content-Type");
      header.Del("Content-Length");
    }
    std::optional<std::uint64_t> declared_length;
    if (header.Has("Content-Length")) {
      declared_length = ParseContentLength(TrimBlanks(header.Get("Content-Length")));
      if (!declared_length) header.Del("Content-Length");
    }
    std::uint64_t send_length = body_allowed && !is_head ? body_size : 0;
    close_after_ = wants_close_ || HasToken(header.Get("Connection"), "close");
    if (declared_length && !is_head && body_allowed) {
      // The client reads exactly the length declared; a shorter body can only end by closing.
      if (body_size < *declared_length) close_after_ = true;
      send_length = std::min(send_length, *declared_length);
    }

    std::string extra;
    if (wants_keep_alive_10_ && !close_after_ && !header.Has("Connection")) {
      extra += "Connection: keep-alive\r\n";
    } else if (close_after_ && !HasToken(header.Get("Connection"), "close")) {
      header.Del("Connection");
      if (r.version >= 11) extra += "Connection: close\r\n";
    }
    if (!header.Has("Date")) extra += "Date: " + HttpDate(std::time(nullptr)) + "\r\n";
    if (!declared_length && body_allowed && !(is_head && body_size == 0)) {
      extra += "Content-Length: " + std::to_string(body_size) + "\r\n";
    }

    head_ = r.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    std::string_view text = StatusText(status);
    head_ += std::to_string(status) + " " +
             (text.empty() ? "status code " + std::to_string(status) : std::string(text)) + "\r\n";
    auto fields = header.fields();
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields) {
      // A name that is no token would break the framing; line breaks in a value likewise.
      if (!IsToken(name)) continue;
      std::string clean(value);
      std::replace_if(
          clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      head_ += name + ": " + std::string(TrimBlanks(clean)) + "\r\n";
    }
    head_ += extra + "\r\n";

    pieces_.clear();
    pieces_.push_back(Piece{head_});
    for (const ResponseWriter::Segment& segment : w.segments()) {
      if (send_length == 0) break;
      std::uint64_t size = segment.file ? segment.length : segment.text().size();
      std::uint64_t take = std::min(size, send_length);
      send_length -= take;
      if (segment.file) {
        pieces_.push_back(Piece{{}, segment.file->fd(), segment.offset, take});
      } else {
        pieces_.push_back(Piece{segment.text().substr(0, take)});
      }
    }
    WritePieces(0);
  }

  // Writes pieces_ from index on: runs of text with one gathered write, files with sendfile.
  void WritePieces(std::size_t index) {
    if (index == pieces_.size()) return OnResponseWritten();
    if (pieces_[index].fd >= 0) {
      return SendFile(index, pieces_[index].offset, pieces_[index].length);
    }
    std::vector<asio::const_buffer> buffers;
    std::size_t end = index;
    for (; end < pieces_.size() && pieces_[end].fd < 0; ++end) {
      buffers.push_back(asio::buffer(pieces_[end].bytes));
    }
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), end](error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->WritePieces(end);
                      });
  }

  void SendFile(std::size_t index, std::uint64_t offset, std::uint64_t remaining) {
    std::uint64_t sent_now = 0;
    while (remaining > 0) {
      if (sent_now >= kSendFileTurn) {
        // A fast reader of a large file must not keep this thread from other connections.
        return asio::post(socket_.get_executor(),
                          [self = shared_from_this(), index, offset, remaining] {
                            self->SendFile(index, offset, remaining);
                          });
      }
      off_t position = static_cast<off_t>(offset);
      std::size_t count = static_cast<std::size_t>(std::min(remaining, kSendFileTurn));
      ssize_t sent = ::sendfile(socket_.native_handle(), pieces_[index].fd, &position, count);
      if (sent > 0) {
        offset += static_cast<std::uint64_t>(sent);
        remaining -= static_cast<std::uint64_t>(sent);
        sent_now += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) {
        return socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), index,
                                                            offset, remaining](error_code ec) {
          if (ec) return self->Close();
          self->SendFile(index, offset, remaining);
        });
      }
      // The file ended before the length promised, or the connection failed: the response
      // cannot be completed.
      return Close();
    }
    WritePieces(index + 1);
  }

  void OnResponseWritten() {
    exchange_.reset();
    pieces_.clear();
    if (close_after_) return CloseGracefully();
    ReadHeader();
  }

  void WriteAndClose(std::string reply) {
    head_ = std::move(reply);
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->CloseGracefully();
                      });
  }

  // Ends the sending side, then reads and drops what the client still sends for a short while
  // before closing.
  void CloseGracefully() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_timer_.expires_after(kLingerTime);
    linger_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Close();
    });
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) {
                                self->linger_timer_.cancel();
                                return self->Close();
                              }
                              self->Drain();
                            });
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

  const Handler& handler_;
  asio::thread_pool& workers_;
  tcp::socket socket_;
  asio::steady_timer linger_timer_;
  std::string remote_address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, kBodyChunkSize> chunk_;
  BodySpool spool_;
  std::shared_ptr<Exchange> exchange_;
  bool wants_close_ = false;
  bool wants_keep_alive_10_ = false;
  bool close_after_ = false;
  std::string head_;
  std::vector<Piece> pieces_;
  std::array<char, 4096> drain_;
};

// --- Listening ------------------------------------------------------------------------------

// Splits "host:port" into its two parts; an error text like "address 8081: missing port in
// address" otherwise.
Status SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  auto failure = [&](std::string_view why) {
    return Status::Error("address " + std::string(address) + ": " + std::string(why));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failure("missing port in address");
  std::size_t host_start = 0;
  std::size_t port_search = 0;
  if (address.starts_with('[')) {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return failure("missing ']' in address");
    if (end + 1 == address.size()) return failure("missing port in address");
    if (end + 1 != colon) {
      return failure(address[end + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    *host = std::string(address.substr(1, end - 1));
    host_start = 1;
    port_search = end + 1;
  } else {
    *host = std::string(address.substr(0, colon));
    if (host->find(':') != std::string::npos) return failure("too many colons in address");
  }
  if (address.find('[', host_start) != std::string_view::npos) {
    return failure("unexpected '[' in address");
  }
  if (address.find(']', port_search) != std::string_view::npos) {
    return failure("unexpected ']' in address");
  }
  *port = std::string(address.substr(colon + 1));
  return Status::OK();
}

// The port number of service: decimal (with an optional sign) or a name from the services
// database.
Status LookupPort(const std::string& service, int* port) {
  if (service.empty()) {
    *port = 0;
    return Status::OK();
  }
  std::string_view digits = service;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = std::all_of(digits.begin(), digits.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!numeric) {
    servent entry{};
    servent* found = nullptr;
    char buffer[4096];
    if (getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
      return Status::Error("lookup tcp/" + service + ": unknown port");
    }
    *port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return Status::OK();
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 1 << 30);
  }
  if (value > 65535 || (negative && value != 0)) {
    return Status::Error("address " + service + ": invalid port");
  }
  *port = static_cast<int>(value);
  return Status::OK();
}

// The address to bind for host: IP literals as they are, names through the resolver
// (IPv4 preferred).
Status ResolveHost(const std::string& host, asio::ip::address* address) {
  error_code ec;
  *address = asio::ip::make_address(host, ec);
  if (!ec) return Status::OK();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return Status::Error("lookup " + host + ": no such host");
  }
  std::optional<asio::ip::address> chosen;
  for (addrinfo* info = results; info != nullptr; info = info->ai_next) {
    asio::ip::address candidate;
    if (info->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(info->ai_addr);
      candidate = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (info->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(info->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      candidate = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    if (!chosen || (candidate.is_v4() && !chosen->is_v4())) chosen = candidate;
  }
  freeaddrinfo(results);
  if (!chosen) return Status::Error("lookup " + host + ": no such host");
  *address = *chosen;
  return Status::OK();
}

// Opens, binds and listens; on failure gives the system call that failed and errno.
error_code OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack,
                        std::string* failed_call) {
  error_code ec;
  error_code ignored;
  *failed_call = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ignored);
  *failed_call = "bind";
  acceptor.bind(endpoint, ec);
  if (!ec) {
    *failed_call = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) acceptor.close(ignored);
  return ec;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

void Server::State::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      accept_delay = std::chrono::milliseconds(0);
      std::make_shared<Session>(handler, workers, std::move(socket))->Start();
      Accept();
      return;
    }
    // Out of descriptors and the like: wait a little, longer each time, and try again.
    accept_delay = accept_delay.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
    logging::Println("http: Accept error: " + ec.message() + "; retrying in " +
                     FormatDelay(accept_delay));
    accept_retry.expires_after(accept_delay);
    accept_retry.async_wait([this](error_code ec) {
      if (!ec) Accept();
    });
  });
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  Stop();
  // Let handlers still running finish before the connections they answer go away.
  state_->workers.stop();
  state_->workers.join();
}

Status Server::Listen(std::string_view address, Handler handler, std::unique_ptr<Server>* server) {
  RaiseOpenFileLimit();
  std::string host;
  std::string service;
  int port = 0;
  Status status = SplitHostPort(address, &host, &service);
  if (status.ok()) status = LookupPort(service, &port);
  asio::ip::address ip;
  if (status.ok() && !host.empty()) status = ResolveHost(host, &ip);
  if (!status.ok()) return Status::Error("listen tcp: " + status.message());

  auto state = std::make_unique<State>(std::move(handler));
  std::string failed_call;
  error_code ec;
  std::string shown;
  auto port_number = static_cast<asio::ip::port_type>(port);
  if (host.empty()) {
    shown = ":" + std::to_string(port);
    ec = OpenAcceptor(state->acceptor, tcp::endpoint(asio::ip::address_v6::any(), port_number),
                      true, &failed_call);
    if (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL) {
      ec = OpenAcceptor(state->acceptor, tcp::endpoint(asio::ip::address_v4::any(), port_number),
                        false, &failed_call);
    }
  } else {
    tcp::endpoint endpoint(ip, port_number);
    shown = FormatAddress(endpoint);
    ec = OpenAcceptor(state->acceptor, endpoint, false, &failed_call);
  }
  if (ec) {
    return Status::Error("listen tcp " + shown + ": " + failed_call + ": " +
                         Lowercase(std::strerror(ec.value())));
  }
  server->reset(new Server(std::move(state)));
  return Status::OK();
}

int Server::port() const {
  error_code ignored;
  return state_->acceptor.local_endpoint(ignored).port();
}

void Server::Serve() {
  state_->Accept();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < State::IoThreads(); ++i) {
    threads.emplace_back([this] { state_->io.run(); });
  }
  state_->io.run();
  for (std::thread& thread : threads) thread.join();
}

void Server::Stop() { state_->io.stop(); }

Status ListenAndServe(std::string_view address, Handler handler) {
  std::unique_ptr<Server> server;
  Status status = Server::Listen(address, std::move(handler), &server);
  if (!status.ok()) return status;
  server->Serve();
  return Status::OK();
}

std::shared_ptr<RequestBody> MemoryBody(std::string bytes) {
  return std::make_shared<StringBody>(std::move(bytes));
}

std::shared_ptr<RequestBody> SpooledBody(std::string_view bytes) {
  BodySpool spool;
  if (!spool.Append(bytes.data(), bytes.size())) return nullptr;
  return spool.Finish();
}

}  // namespace web
