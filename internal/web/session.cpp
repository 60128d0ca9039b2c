#include "internal/web/session.h"

#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ascii/ascii.h"
#include "internal/logging/logging.h"
#include "internal/web/body_pipe.h"
#include "internal/web/http_date.h"
#include "internal/web/listen_address.h"
#include "internal/web/server_core.h"

namespace web {
namespace {

using ascii::EqualsIgnoreCase;
using ascii::TrimBlanks;
using boost::system::error_code;

// What one read from a connection has room for at least: little while a head is awaited (an idle
// connection holds this much), more for a body.
constexpr std::size_t kHeadRead = 4 * 1024;
constexpr std::size_t kBodyRead = 64 * 1024;
// What a connection may hold for its request without taking from the server's budget: room for
// the first read and a small body, so that ordinary requests never meet the budget.
constexpr std::size_t kFreeRequestMemory = 2 * kHeadRead;
// The most one connection sends from a file before letting other connections have a turn.
constexpr std::uint64_t kSendFileTurn = 4 << 20;
// A body the handler left unread is read and dropped after the reply up to this much, so the
// connection can serve the next request; beyond it the connection is closed.
constexpr std::uint64_t kUnreadBodyDrain = 256 * 1024;
// How long a closing connection keeps reading what the client still sends, so that unread
// bytes do not turn the close into a reset that destroys the reply in flight.
constexpr std::chrono::milliseconds kLingerTime(500);
constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// Set while a network thread runs a handler (see MayWait).
thread_local bool on_network_thread = false;

// The Date of a response sent now; worked out once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cached_second) return cached;
  cached = FormatHttpDate(Instant{now, 0});
  cached_second = now;
  return cached;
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

// InputBuffer keeps what a connection received and has not used yet. It grows by small steps,
// so an unfinished head costs about the bytes it holds, and shrinks back when empty, so an idle
// connection holds only room for one small read.
class InputBuffer {
 public:
  std::string_view data() const { return {storage_.get() + start_, end_ - start_}; }
  bool empty() const { return start_ == end_; }

  void Consume(std::size_t count) {
    start_ += count;
    if (start_ == end_) start_ = end_ = 0;
  }

  std::size_t capacity() const { return capacity_; }
  // How much Prepare can give without growing.
  std::size_t free_room() const { return capacity_ - (end_ - start_); }
  // The capacity that Prepare(room) leaves.
  std::size_t CapacityFor(std::size_t room) const {
    if (free_room() >= room) return capacity_;
    return std::max(end_ - start_ + room, capacity_ + capacity_ / 8);
  }

  // Room for at least room more bytes.
  asio::mutable_buffer Prepare(std::size_t room) {
    if (start_ > 0 && capacity_ - end_ < room) {
      std::memmove(storage_.get(), storage_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ < room) {
      std::size_t capacity = CapacityFor(room);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (end_ > 0) std::memcpy(grown.get(), storage_.get(), end_);
      storage_ = std::move(grown);
      capacity_ = capacity;
    }
    return asio::buffer(storage_.get() + end_, capacity_ - end_);
  }
  void Commit(std::size_t count) { end_ += count; }

  void ShrinkIfEmpty() {
    if (!empty() || capacity_ <= kHeadRead) return;
    storage_ = std::make_unique_for_overwrite<char[]>(kHeadRead);
    capacity_ = kHeadRead;
  }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// One request and the response its handler builds.
struct Exchange {
  Request request;
  ResponseWriter writer;
};

// The session of one connection (see Session).
class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ServerCore& server, tcp::socket socket, Registrations::iterator registration)
      : server_(server), registration_(registration), socket_(std::move(socket)) {}

  ~HttpSession() override {
    if (body_) body_->Fail();
    ReleaseDescriptors();
    server_.GiveRequestMemory(memory_held_);
    server_.Forget(registration_);
  }

  void Start() override {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint peer = socket_.remote_endpoint(ignored);
    remote_address_ = FormatAddress(peer);
    peer_ip_ = peer.address();
    client_address_ = FormatIP(peer_ip_);
    peer_is_trusted_proxy_ = server_.options.trusted_proxies.Trusts(peer_ip_);
    Guarded([&] { NextRequest(); });
  }

  void OnServerStopping() override {
    Guarded([&] {
      stopping_ = true;
      if (idle_) Close();
    });
  }

  void FailBody() override {
    if (body_) body_->Fail();
  }

  void CheckDeadline(std::chrono::steady_clock::time_point now) override {
    Guarded([&] {
      if (now < deadline_) return;
      if (watch_ == Watch::kProgress && progress_ != progress_seen_) {
        return Arm(watch_duration_, watch_);
      }
      Close();
    });
  }

  void CloseForRoom() override {
    if (registration_->state.load(std::memory_order_relaxed) == ConnectionState::kWaiting) {
      return Close();
    }
    server_.EndClosingForRoom(registration_);
  }

  tcp::socket::executor_type executor() override { return socket_.get_executor(); }

 private:
  // The bytes of a response still to be written: text or a range of an open file.
  struct Piece {
    std::string_view bytes;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  enum class Watch { kAbsolute, kProgress };
  using Clock = std::chrono::steady_clock;

  // Runs work; a failure thrown from it closes this connection only.
  template <typename Work>
  void Guarded(Work&& work) noexcept {
    try {
      work();
    } catch (const std::exception& e) {
      LogAndClose(e.what());
    } catch (...) {
      LogAndClose("unknown failure");
    }
  }

  void LogAndClose(const char* what) noexcept {
    try {
      logging::Println("http: closing connection from " + remote_address_ + ": " + what);
    } catch (...) {
      // Out of memory for the line itself.
    }
    Close();
  }

  // Calls member on the loop with the error code of a completion.
  template <typename Member>
  auto Continue(Member member) {
    return [self = shared_from_this(), member](error_code ec, auto&&...) {
      self->Guarded([&] { ((*self).*member)(ec); });
    };
  }

  // Closes the connection when it does not progress: at once after duration (kAbsolute), or
  // after duration without a byte moved (kProgress).
  void Arm(std::chrono::milliseconds duration, Watch watch) {
    watch_ = watch;
    watch_duration_ = duration;
    progress_seen_ = progress_;
    deadline_ = Clock::now() + duration;
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }

  void SetBusy() { registration_->state.store(ConnectionState::kBusy, std::memory_order_relaxed); }
  // Waits for the client from now on, unless it already did (the rest of a head arriving after
  // an idle wait has been waited for since the wait began) or is closed.
  void SetWaiting() {
    if (registration_->state.load(std::memory_order_relaxed) != ConnectionState::kBusy) return;
    registration_->waiting_since.store(Clock::now().time_since_epoch().count(),
                                       std::memory_order_relaxed);
    registration_->state.store(ConnectionState::kWaiting, std::memory_order_relaxed);
  }

  // --- What the connection holds of the server's budgets ---

  // Holds input_capacity and body_bytes of a body being collected, beyond kFreeRequestMemory,
  // against the budget of request memory; false, changing nothing, when the budget has not that
  // much left. Giving back always succeeds.
  bool HoldMemory(std::size_t input_capacity, std::size_t body_bytes) {
    std::size_t held = input_capacity + body_bytes;
    std::size_t wanted = held > kFreeRequestMemory ? held - kFreeRequestMemory : 0;
    if (wanted > memory_held_ && !server_.TakeRequestMemory(wanted - memory_held_)) return false;
    if (wanted < memory_held_) server_.GiveRequestMemory(memory_held_ - wanted);
    memory_held_ = wanted;
    body_memory_ = body_bytes;
    return true;
  }

  // A closing connection reads only to drop what it gets: what it held goes back to the budget
  // at once, not when it is gone.
  void DropRequestMemory() {
    input_ = InputBuffer();
    collected_ = std::string();
    HoldMemory(0, 0);
  }

  void RefuseForMemory() {
    WriteAndClose(Refusal{"503 Service Unavailable", "503 Service Unavailable"}.Reply());
  }

  // The socket, and the file of the reply in progress, once closed or done with.
  void ReleaseDescriptors() {
    ReleaseReplyFile();
    if (!socket_counted_) return;
    socket_counted_ = false;
    server_.ReleaseSocket(registration_);
  }
  void ReleaseReplyFile() {
    if (!reply_file_counted_) return;
    reply_file_counted_ = false;
    --server_.connection_descriptors;
  }

  // Reads what the client sends next, with room for at least room bytes, into input_ and calls
  // then; the end of the stream or a failure closes the connection. When the budget of request
  // memory cannot pay for that room, what the buffer has free is used. A full buffer then ends
  // the connection: a request whose head or quick-lane body must be held whole is refused, any
  // other reading (a body as the handler reads it, an unread body dropped) just closes.
  void ReadMore(void (HttpSession::*then)(), std::size_t room) {
    if (!HoldMemory(input_.CapacityFor(room), body_memory_)) {
      room = input_.free_room();
      if (room == 0) {
        bool held_whole = then == &HttpSession::ParseHead || then == &HttpSession::CollectBody;
        return held_whole ? RefuseForMemory() : Close();
      }
    }
    then_ = then;
    socket_.async_read_some(input_.Prepare(room),
                            [self = shared_from_this()](error_code ec, std::size_t count) {
                              self->Guarded([&] { self->OnRead(ec, count); });
                            });
  }

  void OnRead(error_code ec, std::size_t count) {
    if (ec || count == 0) return Close();
    input_.Commit(count);
    progress_ += count;
    (this->*then_)();
  }

  // --- The head ---

  void NextRequest() {
    exchange_ = std::make_shared<Exchange>();
    parser_.emplace(server_.options.limits);
    body_.reset();
    continue_pending_ = false;
    body_failed_ = false;
    body_received_ = 0;
    if (!input_.empty()) {
      SetWaiting();
      Arm(server_.options.header_timeout, Watch::kAbsolute);
      return ParseHead();
    }
    if (stopping_) return CloseGracefully();
    idle_ = true;
    SetWaiting();
    input_.ShrinkIfEmpty();
    HoldMemory(input_.capacity(), 0);
    Arm(server_.options.idle_timeout, Watch::kAbsolute);
    ReadMore(&HttpSession::OnFirstBytes, kHeadRead);
  }

  void OnFirstBytes() {
    idle_ = false;
    Arm(server_.options.header_timeout, Watch::kAbsolute);
    ParseHead();
  }

  void ParseHead() {
    input_.Consume(parser_->Feed(input_.data(), nullptr));
    if (parser_->refusal()) return WriteAndClose(parser_->refusal()->Reply());
    if (!parser_->head_done()) return ReadMore(&HttpSession::ParseHead, kHeadRead);
    Disarm();
    OnHead();
  }

  void OnHead() {
    SetBusy();
    const RequestHead& head = parser_->head();
    Request& r = exchange_->request;
    if (std::optional<Refusal> refusal = BuildRequest(head, &r)) {
      return WriteAndClose(refusal->Reply());
    }
    r.remote_address = remote_address_;
    r.client_address = peer_is_trusted_proxy_
                           ? ClientAddress(peer_ip_, server_.options.trusted_proxies,
                                           r.header.Values("X-Forwarded-For"))
                           : client_address_;
    wants_close_ = !head.keep_alive;
    wants_keep_alive_10_ = r.version == 10 && !wants_close_;

    ExpectAnswer expect = AnswerExpect(head);
    if (expect == ExpectAnswer::kExpectationFailed) {
      ResponseWriter& w = exchange_->writer;
      w.header().Set("Connection", "close");
      w.WriteStatus(417);
      return Respond();
    }
    continue_pending_ = expect == ExpectAnswer::kContinue;
    if (r.method == "OPTIONS" && r.target == "*") {
      // "OPTIONS *" asks about the server itself; no handler takes it.
      exchange_->writer.header().Set("Content-Length", "0");
      exchange_->writer.WriteStatus(200);
      return Respond();
    }
    Lane lane = server_.options.lane ? server_.options.lane(r) : Lane::kBlocking;
    if (parser_->done()) {
      r.body = TheEmptyBody();
      return Dispatch(lane);
    }
    // Reading a body waits for the client, which a network thread must never do.
    if (lane == Lane::kNetwork) lane = Lane::kQuick;
    if (lane == Lane::kQuick) {
      // The quick lane's few threads must never wait for a client either: the connection reads
      // the body first, within a time limit for the whole of it.
      collected_.clear();
      SetWaiting();
      Arm(server_.options.quick_body_timeout, Watch::kAbsolute);
      return CollectBody();
    }
    std::weak_ptr<HttpSession> weak = weak_from_this();
    auto loop = socket_.get_executor();
    body_ = std::make_shared<BodyPipe>([weak, loop] {
      asio::post(loop, [weak] {
        if (auto self = weak.lock()) self->Guarded([&] { self->PumpBody(); });
      });
    });
    r.body = body_;
    Dispatch(lane);
  }

  // Runs the handler of the request whose body is settled: on this thread when its lane allows
  // it and the handler does not ask to wait, else in the lane's pool (a network-lane handler
  // that asks to wait in the reads lane's).
  void Dispatch(Lane lane) {
    SetBusy();
    bool tries_here = lane == Lane::kNetwork ||
                      ((lane == Lane::kReads || lane == Lane::kFiles) && !body_);
    if (tries_here) {
      bool failed = RunOnNetworkThread(*exchange_);
      if (!exchange_->writer.run_elsewhere()) return OnHandlerDone(failed);
      exchange_->writer = ResponseWriter();
      if (lane == Lane::kNetwork) lane = Lane::kReads;
    }
    asio::thread_pool& pool = lane == Lane::kFiles   ? server_.files
                              : lane == Lane::kQuick ? server_.quick
                              : lane == Lane::kReads ? server_.reads
                              : lane == Lane::kWaits ? server_.waits
                                                     : server_.blocking;
    // The loop must still run when the handler is done, even in a shutdown.
    asio::post(pool, [self = shared_from_this(), exchange = exchange_,
                      work = asio::make_work_guard(socket_.get_executor())] {
      bool failed = RunHandler(self->server_.handler, *exchange);
      asio::post(self->socket_.get_executor(),
                 [self, failed] { self->Guarded([&] { self->OnHandlerDone(failed); }); });
    });
  }

  // Runs the handler on this network thread, where it may not wait.
  bool RunOnNetworkThread(Exchange& exchange) {
    on_network_thread = true;
    bool failed = RunHandler(server_.handler, exchange);
    on_network_thread = false;
    return failed;
  }

  // Runs the handler; true when it failed (threw, or wrote a status no reply can carry).
  static bool RunHandler(const Handler& handler, Exchange& exchange) noexcept {
    bool failed = false;
    try {
      handler(exchange.writer, exchange.request);
    } catch (const std::exception& e) {
      LogPanic(exchange, e.what());
      failed = true;
    } catch (...) {
      LogPanic(exchange, "unknown failure");
      failed = true;
    }
    int status = exchange.writer.status();
    return failed || status < 100 || status > 999;
  }

  static void LogPanic(const Exchange& exchange, const char* what) noexcept {
    try {
      logging::Println("http: panic serving " + exchange.request.remote_address + ": " + what);
    } catch (...) {
      // Out of memory for the line itself.
    }
  }

  void OnHandlerDone(bool failed) {
    // The handler is done with the body: later reads fail, and nothing more is asked for.
    if (body_) body_->Fail();
    exchange_->request.body.reset();
    stream_ = exchange_->writer.TakeStream();
    HoldMemory(input_.capacity(), 0);
    // A body with malformed framing makes the whole request malformed, whatever the handler
    // made of the part it could read.
    if (body_failed_) return WriteAndClose(parser_->refusal()->Reply());
    if (failed) {
      return WriteAndClose(
          Refusal{"500 Internal Server Error", "500 Internal Server Error"}.Reply());
    }
    Respond();
  }

  // --- The body, as the handler reads it ---

  void PumpBody() {
    if (!body_) return;
    if (continue_pending_) {
      continue_pending_ = false;
      return asio::async_write(socket_, asio::buffer(kContinueReply),
                               Continue(&HttpSession::OnContinueSent));
    }
    std::string piece;
    std::size_t used = parser_->Feed(input_.data(), &piece);
    input_.Consume(used);
    body_received_ += piece.size();
    if (parser_->refusal()) {
      body_failed_ = true;
      return body_->Fail();
    }
    if (!piece.empty() || parser_->done()) {
      Disarm();
      return body_->Deliver(std::move(piece), parser_->done());
    }
    Arm(server_.options.stall_timeout, Watch::kProgress);
    ReadMore(&HttpSession::PumpBody, kBodyRead);
  }

  void OnContinueSent(error_code ec) {
    if (ec) return Close();
    if (body_) return PumpBody();
    CollectBody();
  }

  // --- The body of a quick-lane request, read whole before its handler runs ---

  // Reads until the body ends or holds more than the quick lane's limit (the handler then sees
  // it too long and refuses it); a client that takes longer than the lane's time limit is closed
  // by the deadline armed before the first call.
  void CollectBody() {
    if (continue_pending_) {
      continue_pending_ = false;
      return asio::async_write(socket_, asio::buffer(kContinueReply),
                               Continue(&HttpSession::OnContinueSent));
    }
    std::string piece;
    input_.Consume(parser_->Feed(input_.data(), &piece));
    body_received_ += piece.size();
    if (std::size_t wanted = collected_.size() + piece.size(); wanted > collected_.capacity()) {
      std::size_t grown = std::max(wanted, 2 * collected_.capacity());
      if (!HoldMemory(input_.capacity(), grown)) return RefuseForMemory();
      collected_.reserve(grown);
    }
    collected_ += piece;
    if (parser_->refusal()) return WriteAndClose(parser_->refusal()->Reply());
    if (parser_->done() || collected_.size() > server_.options.quick_body_limit) {
      Disarm();
      exchange_->request.body = MemoryBody(std::move(collected_));
      collected_.clear();
      return Dispatch(Lane::kQuick);
    }
    ReadMore(&HttpSession::CollectBody, kBodyRead);
  }

  // After the reply: drops what is left of a body the handler did not read, up to
  // kUnreadBodyDrain, then serves the next request.
  void DrainBody() {
    std::string dropped;
    std::size_t used = parser_->Feed(input_.data(), &dropped);
    input_.Consume(used);
    body_received_ += dropped.size();
    drained_ += dropped.size();
    if (parser_->refusal() || drained_ > kUnreadBodyDrain) return CloseGracefully();
    if (parser_->done()) {
      Disarm();
      return NextRequest();
    }
    Arm(server_.options.stall_timeout, Watch::kProgress);
    ReadMore(&HttpSession::DrainBody, kBodyRead);
  }

  // --- The response ---

  // Writes the exchange's response: status line, header, body, as HTTP/1.1 framing wants.
  void Respond() {
    const Request& r = exchange_->request;
    const ResponseWriter& w = exchange_->writer;
    int status = w.status();
    bool is_head = r.method == "HEAD";
    bool body_allowed = BodyAllowed(status);
    std::uint64_t body_size = w.body_size();
    // A streamed body has no length: chunked to HTTP/1.1 clients, to the close for HTTP/1.0.
    const bool streamed = stream_ && body_allowed;
    chunked_ = streamed && r.version >= 11;

    // The handler's fields that go out, in their order; the framing fields the server decides
    // on are left out or checked here.
    const std::vector<std::pair<std::string, std::string>>& all = w.sent_header().fields();
    std::vector<const std::pair<std::string, std::string>*> fields;
    fields.reserve(all.size());
    const std::string* length_field = nullptr;
    const std::string* connection_field = nullptr;
    bool has_date = false;
    for (const auto& field : all) {
      const std::string& name = field.first;
      if (EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
      if (streamed && EqualsIgnoreCase(name, "Content-Length")) continue;
      if (!body_allowed &&
          (EqualsIgnoreCase(name, "Content-Type") || EqualsIgnoreCase(name, "Content-Length"))) {
        continue;
      }
      if (EqualsIgnoreCase(name, "Content-Length")) {
        if (!length_field) length_field = &field.second;
      } else if (EqualsIgnoreCase(name, "Connection")) {
        if (!connection_field) connection_field = &field.second;
      } else if (EqualsIgnoreCase(name, "Date")) {
        has_date = true;
      }
      fields.push_back(&field);
    }
    std::optional<std::uint64_t> declared_length;
    if (length_field) declared_length = ParseContentLength(TrimBlanks(*length_field));
    bool drop_length = length_field && !declared_length;
    std::string_view connection = connection_field ? *connection_field : std::string_view();
    std::uint64_t send_length = body_allowed && !is_head ? body_size : 0;
    close_after_ = wants_close_ || stopping_ || body_failed_ || UnreadBodyEndsConnection() ||
                   HasToken(connection, "close") || (streamed && !chunked_ && !is_head);
    if (declared_length && !is_head && body_allowed) {
      // The client reads exactly the length declared; a shorter body can only end by closing.
      if (body_size < *declared_length) close_after_ = true;
      send_length = std::min(send_length, *declared_length);
    }

    bool add_keep_alive = wants_keep_alive_10_ && !close_after_ && !connection_field;
    bool drop_connection = !add_keep_alive && close_after_ && !HasToken(connection, "close");
    bool add_length = !declared_length && body_allowed && !streamed && !(is_head && body_size == 0);

    head_.clear();
    head_.reserve(512);
    head_ += r.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    std::string_view text = StatusText(status);
    head_ += std::to_string(status);
    head_ += ' ';
    if (text.empty()) {
      head_ += "status code " + std::to_string(status);
    } else {
      head_ += text;
    }
    head_ += "\r\n";
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* field : fields) {
      const auto& [name, value] = *field;
      // A name that is no token would break the framing; line breaks in a value likewise.
      if (!IsToken(name)) continue;
      if (drop_length && EqualsIgnoreCase(name, "Content-Length")) continue;
      if (drop_connection && EqualsIgnoreCase(name, "Connection")) continue;
      head_ += name;
      head_ += ": ";
      if (std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; })) {
        head_ += TrimBlanks(value);
      } else {
        std::string clean(value);
        std::replace_if(
            clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        head_ += TrimBlanks(clean);
      }
      head_ += "\r\n";
    }
    if (add_keep_alive) head_ += "Connection: keep-alive\r\n";
    if (drop_connection && r.version >= 11) head_ += "Connection: close\r\n";
    if (!has_date) {
      head_ += "Date: ";
      head_ += HttpDate();
      head_ += "\r\n";
    }
    if (add_length) {
      head_ += "Content-Length: ";
      head_ += std::to_string(body_size);
      head_ += "\r\n";
    }
    if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
    head_ += "\r\n";

    if (streamed && !is_head) return ProducePiece();
    ReleaseStream();

    pieces_.clear();
    pieces_.push_back(Piece{head_});
    // The body goes out up to send_length bytes.
    auto take = [&](std::uint64_t size) {
      const std::uint64_t taken = std::min(size, send_length);
      send_length -= taken;
      return taken;
    };
    w.ForEachBodyPiece(
        [&](std::string_view bytes) {
          if (const std::uint64_t taken = take(bytes.size()); taken > 0) {
            pieces_.push_back(Piece{bytes.substr(0, taken)});
          }
        },
        [&](const OpenFile& file, std::uint64_t offset, std::uint64_t length) {
          if (const std::uint64_t taken = take(length); taken > 0) {
            pieces_.push_back(Piece{{}, file.fd(), offset, taken});
          }
        });
    if (!reply_file_counted_ &&
        std::any_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.fd >= 0; })) {
      reply_file_counted_ = true;
      ++server_.connection_descriptors;
    }
    Arm(server_.options.stall_timeout, Watch::kProgress);
    WritePieces(0);
  }

  // Whether the body the handler left unread is too much to drain, or the client still waits
  // for "100 Continue" before sending it: then the connection closes after the reply.
  bool UnreadBodyEndsConnection() const {
    if (parser_->done()) return false;
    if (continue_pending_) return true;
    const std::optional<std::uint64_t>& length = parser_->head().content_length;
    return length && *length - body_received_ > kUnreadBodyDrain;
  }

  // Writes pieces_ from index on: runs of text with one gathered write, files with sendfile. A
  // loop, not a chain of calls: a reply may have as many pieces as a client asks ranges for.
  void WritePieces(std::size_t index) {
    while (index < pieces_.size()) {
      if (pieces_[index].fd >= 0) {
        if (!SendFile(index, pieces_[index].offset, pieces_[index].length)) return;
        ++index;
        continue;
      }
      std::vector<asio::const_buffer> buffers;
      std::size_t end = index;
      for (; end < pieces_.size() && pieces_[end].fd < 0; ++end) {
        buffers.push_back(asio::buffer(pieces_[end].bytes));
      }
      if (end < pieces_.size()) {
        // A file follows: the text waits in the kernel for the file's bytes and leaves with them
        // in full segments, rather than as a small packet the client must wake up for on its own.
        std::size_t taken = SendHeldBack(buffers);
        progress_ += taken;
        if (taken == asio::buffer_size(buffers)) {
          index = end;
          continue;
        }
        buffers = RemainingBuffers(buffers, taken);
      }
      return asio::async_write(socket_, buffers,
                               [self = shared_from_this(), end](error_code ec, std::size_t written) {
                                 self->Guarded([&] {
                                   if (ec) return self->Close();
                                   self->progress_ += written;
                                   self->WritePieces(end);
                                 });
                               });
    }
    if (stream_writing_) return OnStreamPieceWritten();
    OnResponseWritten();
  }

  // Hands as much of buffers to the kernel as it takes now, marked as followed by more; returns
  // the number of bytes taken.
  std::size_t SendHeldBack(const std::vector<asio::const_buffer>& buffers) {
    std::vector<iovec> pieces;
    pieces.reserve(buffers.size());
    for (const asio::const_buffer& buffer : buffers) {
      pieces.push_back(iovec{const_cast<void*>(buffer.data()), buffer.size()});
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    ssize_t sent;
    do {
      sent = ::sendmsg(socket_.native_handle(), &message, MSG_MORE | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }

  static std::vector<asio::const_buffer> RemainingBuffers(
      const std::vector<asio::const_buffer>& buffers, std::size_t skip) {
    std::vector<asio::const_buffer> rest;
    for (asio::const_buffer buffer : buffers) {
      std::size_t drop = std::min(skip, buffer.size());
      skip -= drop;
      buffer += drop;
      if (buffer.size() > 0) rest.push_back(buffer);
    }
    return rest;
  }

  // Sends the rest of the file piece at index; true when it is all sent now, false when the
  // sending goes on later (and continues with the next piece) or the connection closed.
  bool SendFile(std::size_t index, std::uint64_t offset, std::uint64_t remaining) {
    std::uint64_t sent_now = 0;
    while (remaining > 0) {
      if (sent_now >= kSendFileTurn) {
        // A fast reader of a large file must not keep this thread from other connections.
        asio::post(socket_.get_executor(), [self = shared_from_this(), index, offset, remaining] {
          self->Guarded([&] { self->ContinueSendFile(index, offset, remaining); });
        });
        return false;
      }
      off_t position = static_cast<off_t>(offset);
      std::size_t count = static_cast<std::size_t>(std::min(remaining, kSendFileTurn));
      ssize_t sent = ::sendfile(socket_.native_handle(), pieces_[index].fd, &position, count);
      if (sent > 0) {
        offset += static_cast<std::uint64_t>(sent);
        remaining -= static_cast<std::uint64_t>(sent);
        sent_now += static_cast<std::uint64_t>(sent);
        progress_ += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), index, offset,
                                                     remaining](error_code ec) {
          self->Guarded([&] {
            if (ec) return self->Close();
            self->ContinueSendFile(index, offset, remaining);
          });
        });
        return false;
      }
      // The file ended before the length promised, or the connection failed: the response
      // cannot be completed.
      Close();
      return false;
    }
    return true;
  }

  void ContinueSendFile(std::size_t index, std::uint64_t offset, std::uint64_t remaining) {
    if (SendFile(index, offset, remaining)) WritePieces(index + 1);
  }

  // --- A streamed body (see BodyStream) ---

  // Asks the stream for its next piece on a thread that may wait; OnPieceProduced takes it.
  void ProducePiece() {
    auto loop = socket_.get_executor();
    // The loop must still run when the piece is made, even in a shutdown.
    asio::post(server_.blocking, [self = shared_from_this(), stream = stream_, loop,
                                  work = asio::make_work_guard(loop)]() mutable {
      std::string piece;
      Status made = RunStream(*stream, &piece);
      // What the stream holds is let go of here, not on the loop, when the connection is done
      // with it meanwhile or the body has ended.
      stream.reset();
      asio::post(loop, [self = std::move(self), piece = std::move(piece),
                        made = std::move(made)]() mutable {
        self->Guarded([&] { self->OnPieceProduced(std::move(piece), made); });
      });
    });
  }

  static Status RunStream(BodyStream& stream, std::string* piece) noexcept {
    try {
      return stream.Next(piece);
    } catch (const std::exception& e) {
      return Status::IoError(e.what());
    } catch (...) {
      return Status::IoError("unknown failure");
    }
  }

  void OnPieceProduced(std::string piece, const Status& made) {
    // The connection closed while the piece was made.
    if (!stream_) return;
    if (!made.ok()) return EndStreamUncleanly(made);
    if (piece.empty()) ReleaseStream();
    if (stream_writing_) {
      next_piece_ = std::move(piece);
      next_piece_ready_ = true;
      return;
    }
    SendStreamPiece(std::move(piece));
  }

  // Writes piece (the head before the first), as a chunk when chunked; an empty piece ends the
  // body. The next piece is made while this one is written.
  void SendStreamPiece(std::string piece) {
    sending_piece_ = std::move(piece);
    pieces_.clear();
    if (!stream_head_sent_) {
      stream_head_sent_ = true;
      pieces_.push_back(Piece{head_});
    }
    const bool last = sending_piece_.empty();
    if (!last && chunked_) {
      char size[24];
      const auto printed = std::to_chars(size, size + sizeof size, sending_piece_.size(), 16);
      chunk_head_.assign(size, printed.ptr);
      chunk_head_ += "\r\n";
      pieces_.push_back(Piece{chunk_head_});
    }
    if (!last) pieces_.push_back(Piece{sending_piece_});
    if (!last && chunked_) pieces_.push_back(Piece{"\r\n"});
    if (last && chunked_) pieces_.push_back(Piece{"0\r\n\r\n"});
    stream_writing_ = !last;
    if (!last) ProducePiece();
    Arm(server_.options.stall_timeout, Watch::kProgress);
    WritePieces(0);
  }

  void OnStreamPieceWritten() {
    stream_writing_ = false;
    sending_piece_ = std::string();
    if (next_piece_ready_) {
      next_piece_ready_ = false;
      return SendStreamPiece(std::exchange(next_piece_, std::string()));
    }
    // The stream's own time is no fault of the client's.
    Disarm();
  }

  // A stream that failed before its first piece gets the 500 reply; after it, the client must
  // not take the body's end for the end of the file: the connection is reset.
  void EndStreamUncleanly(const Status& failure) {
    try {
      logging::Println("http: reply to " + remote_address_ + " ended early: " + failure.message());
    } catch (...) {
      // Out of memory for the line itself.
    }
    if (!stream_head_sent_) {
      return WriteAndClose(
          Refusal{"500 Internal Server Error", "500 Internal Server Error"}.Reply());
    }
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    Close();
  }

  // Lets go of the stream on a thread that may wait (see BodyStream).
  void ReleaseStream() {
    if (!stream_) return;
    asio::post(server_.blocking, [stream = std::move(stream_)]() mutable { stream.reset(); });
  }

  void OnResponseWritten() {
    Disarm();
    exchange_.reset();
    pieces_.clear();
    stream_head_sent_ = false;
    ReleaseReplyFile();
    if (close_after_) return CloseGracefully();
    if (!parser_->done()) {
      SetWaiting();
      drained_ = 0;
      return DrainBody();
    }
    NextRequest();
  }

  void WriteAndClose(std::string reply) {
    if (body_) body_->Fail();
    ReleaseStream();
    DropRequestMemory();
    head_ = std::move(reply);
    Arm(server_.options.stall_timeout, Watch::kProgress);
    asio::async_write(socket_, asio::buffer(head_), Continue(&HttpSession::OnClosingReplyWritten));
  }

  void OnClosingReplyWritten(error_code ec) {
    if (ec) return Close();
    CloseGracefully();
  }

  // Ends the sending side, then reads and drops what the client still sends for a short while
  // before closing.
  void CloseGracefully() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    SetWaiting();
    DropRequestMemory();
    Arm(kLingerTime, Watch::kAbsolute);
    Linger();
  }

  void Linger() {
    // What arrives now is dropped; the input buffer has the room.
    input_.Consume(input_.data().size());
    socket_.async_read_some(input_.Prepare(kHeadRead), Continue(&HttpSession::OnLingerRead));
  }

  void OnLingerRead(error_code ec) {
    if (ec) return Close();
    Linger();
  }

  void Close() {
    if (body_) body_->Fail();
    ReleaseStream();
    idle_ = false;
    error_code ignored;
    Disarm();
    socket_.close(ignored);
    ReleaseDescriptors();
  }

  ServerCore& server_;
  Registrations::iterator registration_;
  tcp::socket socket_;
  // Whether the socket, and a file of the reply in progress, count among the server's
  // connection descriptors.
  bool socket_counted_ = true;
  bool reply_file_counted_ = false;
  // Taken from the budget of request memory, and the part of it for the body being collected.
  std::size_t memory_held_ = 0;
  std::size_t body_memory_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Watch watch_ = Watch::kAbsolute;
  std::chrono::milliseconds watch_duration_{0};
  std::uint64_t progress_ = 0;
  std::uint64_t progress_seen_ = 0;
  std::string remote_address_;
  // The peer, and the client address of its requests unless it is a trusted proxy.
  asio::ip::address peer_ip_;
  std::string client_address_;
  bool peer_is_trusted_proxy_ = false;
  InputBuffer input_;
  void (HttpSession::*then_)() = nullptr;
  std::optional<RequestParser> parser_;
  // The body of a quick-lane request read so far.
  std::string collected_;
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<BodyPipe> body_;
  std::uint64_t body_received_ = 0;
  std::uint64_t drained_ = 0;
  bool continue_pending_ = false;
  bool body_failed_ = false;
  bool idle_ = false;
  bool stopping_ = false;
  bool wants_close_ = false;
  bool wants_keep_alive_10_ = false;
  bool close_after_ = false;
  std::string head_;
  std::vector<Piece> pieces_;
  // The stream of the reply in progress, until its empty piece or the connection's end; the
  // piece being written and the next one, made meanwhile.
  std::shared_ptr<BodyStream> stream_;
  bool chunked_ = false;
  bool stream_head_sent_ = false;
  bool stream_writing_ = false;
  std::string sending_piece_;
  std::string chunk_head_;
  std::string next_piece_;
  bool next_piece_ready_ = false;
};

}  // namespace

bool MayWait() { return !on_network_thread; }

std::shared_ptr<Session> MakeSession(ServerCore& server, tcp::socket socket,
                                     Registrations::iterator registration) {
  return std::make_shared<HttpSession>(server, std::move(socket), registration);
}

}  // namespace web
