#pragma once
// One request stream on a server connection, as a service's handler sees it: the request
// headers, a reader of request messages and a writer of the reply. Everything here runs on
// the connection's loop (one thread), so nothing is locked. What the call charges, and when it
// is refused or held back for memory, follows the rules in memory_budget.h.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/memory_account.h"
#include "platform/async/signal.h"
#include "platform/grpc/call_host.h"
#include "platform/grpc/framing.h"
#include "platform/grpc/memory_budget.h"
#include "platform/grpc/status.h"
#include "platform/grpc/stream_window.h"

namespace velmora::grpc {

// The most reply bytes a stream queues before send_message() waits for the peer.
inline constexpr size_t kMaxQueuedReplyBytes = 409600;
// The largest reply header block sent, counted as HTTP/2 counts a header list (name, value and
// 32 bytes per field): common gRPC clients refuse larger ones. A status message that would
// exceed it is cut to fit.
inline constexpr size_t kMaxReplyHeaderListSize = 16384;
// Header memory is charged in steps of this size while their block arrives.
inline constexpr size_t kHeaderChargeStep = 1024;

class ServerCall;

// Memory a handler holds on behalf of its call (a decoded request, what it builds from it),
// charged to the call's connection, and so to the process, until it is let go: when the
// holding is dropped, released or set lower. Empty by default. Used on the call's loop.
class MemoryHold {
 public:
  MemoryHold() = default;
  MemoryHold(MemoryHold&& other) noexcept
      : call_(std::move(other.call_)), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryHold& operator=(MemoryHold&& other) noexcept {
    if (this != &other) {
      release();
      call_ = std::move(other.call_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~MemoryHold() { release(); }

  size_t bytes() const { return bytes_; }
  // Holds `bytes` from now on, at once: what was held has been freed, or turned into a form
  // of this size that exists already (measured once made). Does nothing on an empty holding.
  void set(size_t bytes);
  void release() {
    if (bytes_ != 0) set(0);
  }
  // Takes over what `other` holds; `other` is left empty.
  void merge(MemoryHold other);

 private:
  friend class ServerCall;
  MemoryHold(std::weak_ptr<ServerCall> call, size_t bytes)
      : call_(std::move(call)), bytes_(bytes) {}

  std::weak_ptr<ServerCall> call_;
  size_t bytes_ = 0;
};

class ServerCall : public std::enable_shared_from_this<ServerCall> {
 public:
  ServerCall(CallHost* host, int32_t stream_id, asio::any_io_executor executor);
  // Gives back what a closed call still had charged.
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // --- request ---
  std::string_view method() const { return method_; }
  // The request path as sent, query included.
  std::string_view path() const { return path_; }
  // The path without its query ("/" when empty).
  std::string_view route_path() const;
  // Every request header in arrival order, pseudo-headers excluded, reserved names included.
  const Metadata& headers() const { return headers_; }
  // Moves the request headers out (headers() is empty afterwards), for a handler that hands
  // them on whole.
  Metadata take_headers() { return std::move(headers_); }
  // Trailers the client sent after its body (complete once read() has reported the end).
  const Metadata& trailers() const { return trailers_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // The next request message: its bytes, nothing at the normal end of the body, or the
  // status of a framing failure ("Unexpected EOF decoding stream." for a truncated body) or
  // of a transport failure. After a status nothing more is read. The view stays valid until
  // the handler next waits: the next read() frees it, and bytes that arrive meanwhile may move
  // the buffer. Taking a message marks the call acted unless `acts` is false (read_unary: a
  // unary call acts only once its operation is called).
  using ReadResult = std::expected<std::optional<std::string_view>, Status>;
  asio::awaitable<ReadResult> read(bool acts = true);

  // --- reply ---
  // Sends the response header block ("content-type" plus `metadata`) if not sent yet. Once a
  // header block is produced the call's deadline no longer applies.
  void send_headers(Metadata metadata = {});
  // Queues one reply message (sending the header block first if needed). Returns false when
  // the call has already ended. Never waits, so it never drops a reply either: a message
  // that does not fit is queued all the same and charged, and the connection, over its budget,
  // then takes no new call or message until it drains. For replies made once (a unary
  // answer); a producer of many messages uses send_message.
  bool queue_message(std::string_view encoded);
  // queue_message for a message made straight into the reply: `encode` appends it, `bytes`
  // long, to the string it is given, so that no copy of it is made or kept.
  template <class Encode>
  bool queue_encoded(size_t bytes, Encode&& encode) {
    if (!start_message(bytes)) return false;
    size_t at = reply_.size();
    std::forward<Encode>(encode)(reply_);
    end_message(at);
    return true;
  }
  // Waits until a reply message of `bytes` would be queued without going past the budgets:
  // while more than kMaxQueuedReplyBytes of this stream are queued, or while it does not fit
  // and some of the connection's reply is queued. A producer calls it before it makes its
  // next message, so that what it makes is never held uncharged. Returns false once the call
  // has ended.
  asio::awaitable<bool> wait_for_room(size_t bytes);
  // wait_for_room, then queue_message; the message is charged while it waits, as it is once
  // queued.
  asio::awaitable<bool> send_message(std::string_view encoded);
  // send_message for a message not made yet, `bytes` long once encoded: what it is made from
  // is charged at that size while it waits, and `encode` then appends it to the reply as
  // queue_encoded does.
  template <class Encode>
  asio::awaitable<bool> send_encoded(size_t bytes, Encode encode) {
    struct Waiting {
      ServerCall& call;
      ~Waiting() {
        call.waiting_reply_ = 0;
        call.report_memory();
      }
    } waiting{*this};
    waiting_reply_ = bytes;
    report_memory();
    if (!co_await wait_for_room(bytes)) co_return false;
    waiting_reply_ = 0;
    co_return queue_encoded(bytes, encode);
  }
  // Ends the call: trailers after a header block, or the trailers-only form before one.
  // Later calls are ignored.
  void finish(const Status& status);
  // The reply for a path that no service serves: "grpc-status" 12 then "content-type".
  void finish_unimplemented_path();

  // True once the reply has ended or the stream is gone.
  bool done() const { return finished_ || closed_; }
  // The call has acted on its request: it took a message (read_unary's do not count until the
  // body has ended), sent headers, finished, or its handler said so (mark_acted). Such a call is
  // never refused for memory: its client may have seen its effects, so refusing it (which invites a
  // retry) would do them twice. A call refused or shed first never acts: read() fails on it.
  bool acted() const { return acted_; }
  // For a handler that acts before it reads (a tunnel subscribes first), or once a unary
  // call's body has ended.
  void mark_acted() { acted_ = true; }
  // Request bytes the handler keeps decoded while it reads on (read_unary's first message),
  // charged with the call's own buffers.
  void hold_request(size_t bytes) {
    if (bytes == held_request_) return;
    held_request_ = bytes;
    report_memory();
  }
  bool headers_sent() const { return headers_sent_; }
  // What the reply buffer holds, charged with the call: its capacity once that is past the
  // string's own storage.
  size_t reply_memory() const {
    static const size_t kShortString = std::string().capacity();
    return reply_.capacity() > kShortString ? reply_.capacity() : 0;
  }

  // Cancels the handler where it waits (client reset, lost connection, deadline).
  asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

  // Memory that other tasks hold for this call's client (frames on their way to it), charged
  // to the connection with the call's own buffers. Once the stream has closed try_charge()
  // refuses (the client is gone), and what is still held stays charged until it is released:
  // to the connection while it lives, then to the process budget. Used on the call's loop
  // only.
  std::shared_ptr<::velmora::async::MemoryAccount> memory_account();
  // The same for what the handler builds from its request (a tunnel turning an agent's reply
  // into a Redis command), which it may still do once the stream has closed: try_charge() then
  // goes on, against the connection while it lives, then against the process budget.
  std::shared_ptr<::velmora::async::MemoryAccount> handling_account();

  // --- memory the handler holds (what it builds from the request) ---
  // Waits until `bytes` more fit the connection's budget, leaving the room kept for small
  // calls (kSmallMessageRoom, for more than kSmallMessage), and the process's, then holds
  // them. The handler asks before it builds, so that nothing it builds is held uncharged.
  // Refused at once (RESOURCE_EXHAUSTED) when `bytes` could never fit the connection's
  // budget. A call that already holds memory and must wait would keep it from the others
  // while it does: one such call of a connection waits (woken on the connection's releases
  // and every kRoomRecheck, as wait_for_room), and, while it does, calls that hold nothing
  // wait behind it for more than kSmallMessage and further calls that hold some are refused,
  // so holders never wait on one another for ever. For the handler's own use: not while it
  // waits for reply room.
  asio::awaitable<std::expected<MemoryHold, Status>> hold(size_t bytes);
  // Holds `bytes` when they fit now (as hold() would take them at once); nothing otherwise.
  std::optional<MemoryHold> try_hold(size_t bytes);
  // The refusal of hold(bytes) when they could never fit, with what the handler holds
  // already, the connection's budget; nothing when they may.
  std::optional<Status> check_hold(size_t bytes) const;
  // Bytes the handler holds (through hold, try_hold).
  size_t handler_holds() const { return handler_holds_; }

  // --- the connection's side ---
  // The stream's request headers, one field at a time (`trailer` for the block after the body).
  void on_header(std::string_view name, std::string_view value, bool trailer);
  // Header bytes received so far, counted as the header list size is.
  size_t header_bytes() const { return header_bytes_; }
  // Request bytes as they arrive, within the window granted. Once a message's prefix has
  // arrived, the rest of it is granted at once when that fits; returns false, taking nothing,
  // when it does not and the call has not acted: the connection then refuses the call. On a
  // call that has acted the message is held back until the grant fits or the connection's
  // turn is free (on_room).
  [[nodiscard]] bool on_data(std::string_view bytes);
  // A DATA frame's Pad Length byte and padding (`bytes` of window): counted like data; never
  // buffered, its window stays charged and is given back with the stream's next grant, or once
  // a batch of padding has come (StreamWindow::due).
  void on_padding(size_t bytes);
  // Memory was given back after the call asked its host to wait for room.
  void on_room();
  // A message waits for window it could not be granted.
  bool held_back() const { return held_back_; }
  void on_end_of_body();
  bool body_ended() const { return body_ended_; }
  // Runs `notify` on the call's loop once the client will send nothing more: its body ended,
  // it reset the stream or the connection went away (at once when that has happened). Called
  // from within the connection's own work: `notify` only records or schedules.
  void when_body_ends(std::function<void()> notify);
  // The stream closed or the connection went away: the call lets go of its host and gives
  // back what it charged but what it still holds (buffered input its handler may still read,
  // what other tasks hold for it), which stays charged until let go of; the handler is
  // cancelled unless the reply was complete.
  void on_closed(uint32_t error_code);
  // The host of a closed call that still held memory has ended (CallHost::keep_closed): what
  // the call holds is charged to the process budget from now on.
  void on_host_gone();
  void start_deadline(std::chrono::nanoseconds timeout);
  // Data source of the reply: copies queued bytes, submitting the trailers after the last.
  ssize_t read_reply(uint8_t* buf, size_t length, uint32_t* data_flags);
  // Set once the frame that ends the stream has left.
  bool end_stream_sent() const { return end_stream_sent_; }
  void set_end_stream_sent() { end_stream_sent_ = true; }
  // Bytes currently charged to the host, and the window its client may still fill.
  size_t charged() const { return charged_; }
  size_t window() const { return window_.open(); }
  // Brings the charge up to date with what the call holds and has granted: input is charged
  // at its buffer, or at the bytes buffered plus the open window (with what padding took of
  // it) when that is more, so bytes arriving within the window change nothing.
  void report_memory() {
    if (host_ == nullptr) {
      if (closed_) report_closed();
      return;
    }
    header_memory_charged_ = header_memory_;
    size_t input = std::max(reader_.memory(), reader_.buffered() + open_window());
    size_t now = kStreamCost + header_memory_ + input + reply_memory() + waiting_reply_ +
                 held_elsewhere_ + held_request_;
    if (now != charged_) charge_to(now);
    if (reply_.size() != reply_reported_) {
      host_->reply_queued(static_cast<std::ptrdiff_t>(reply_.size()) -
                          static_cast<std::ptrdiff_t>(reply_reported_));
      reply_reported_ = reply_.size();
    }
  }

 private:
  class HeldElsewhere;
  friend class MemoryHold;
  void charge_to(size_t now);
  // Whether `bytes` more may be held now.
  bool hold_fits(size_t bytes) const;
  // Adds to (or, negative, takes from) what the handler holds.
  void add_held(std::ptrdiff_t bytes);
  // What a closed call still holds (its input buffer's part of it), and its charge brought up
  // to date with it.
  size_t held_after_close() const;
  size_t input_held() const;
  void report_closed();
  // Whether `bytes` more may be charged for the call's client; `after_close` for what its
  // handler builds from what the client sent before it went.
  bool may_take(size_t bytes, bool after_close) const;
  void cancel_handler();
  // Tells those waiting for the end of the body (when_body_ends).
  void body_has_ended();
  // Whether bytes may still arrive for the handler; the window is charged only while they may.
  bool receiving() const { return !body_ended_ && !read_done_ && !finished_ && !closed_; }
  size_t open_window() const { return receiving() ? window_.charged() : 0; }
  // Grants window for the rest of the message arriving, or back up to kInitialWindowSize as
  // buffered bytes are taken, as far as that fits; false when a message of a call that has not
  // acted does not fit and `may_refuse`.
  bool update_window(bool may_refuse);
  void grant(size_t bytes);
  // Buffers the rest of a large message granted whole in one allocation.
  void size_buffer();
  // The turn's message was taken or dropped: the connection's turn is free again.
  void end_turn();
  void resume_reply();
  void submit_trailers_only(const Status& status);
  // queue_encoded's two halves: room and a prefix for a message of `bytes` (false, and
  // nothing queued, once the call has ended), then the prefix set to what was appended after
  // `at`.
  bool start_message(size_t bytes);
  void end_message(size_t at);

  CallHost* host_;
  // Charged with what the call holds: its host, and after the stream closed that host for as
  // long as the call still holds anything (CallHost::keep_closed) and the host lives.
  CallHost* keeper_;
  // The budget the host reported to, charged directly once a closed call has no keeper.
  MemoryBudget* process_ = nullptr;
  bool handling_account_made_ = false;
  int32_t stream_id_;
  size_t charged_ = 0;
  size_t held_elsewhere_ = 0;   // through memory_account(), and the handler's holds
  size_t handler_holds_ = 0;    // the handler's part of it
  bool waits_holding_ = false;  // waits in hold() while it holds memory
  asio::any_io_executor executor_;

  std::string method_;
  std::string path_;
  std::string authority_;
  Metadata headers_;
  Metadata trailers_;
  size_t header_bytes_ = 0;
  // What the headers cost in memory: the stored pairs (the vectors' capacity) and the text
  // that does not fit a string's own storage. Never lowered by take_headers(): the handler
  // still holds them.
  size_t header_memory_ = 0;
  size_t header_memory_charged_ = 0;

  FrameReader reader_;
  bool body_ended_ = false;
  std::vector<std::function<void()>> body_end_watchers_;
  std::optional<Status> transport_error_;
  bool read_done_ = false;
  StreamWindow window_;  // granted to the client and not arrived yet
  size_t held_request_ = 0;
  // The framing of bytes as they arrive: the prefix being read, the message bytes still due.
  char prefix_[kFramePrefixSize] = {};
  size_t prefix_have_ = 0;
  size_t message_left_ = 0;
  size_t message_size_ = 0;    // of the message under way, its prefix included
  bool framing_lost_ = false;  // a prefix the reader will refuse; nothing more is granted
  bool held_back_ = false;     // a message waits for window
  bool has_turn_ = false;      // holds the connection's turn
  size_t turn_left_ = 0;       // bytes to take before the turn's message has been taken
  bool acted_ = false;
  async::Signal read_wakeup_;

  std::string reply_;
  size_t reply_offset_ = 0;
  size_t reply_reported_ = 0;  // reply_.size() as last told to the host
  size_t waiting_reply_ = 0;   // a message handed to send_message or send_encoded, not queued
  bool headers_sent_ = false;
  bool finished_ = false;
  bool trailers_pending_ = false;
  Metadata trailers_out_;
  bool data_deferred_ = false;
  async::Signal write_wakeup_;

  bool closed_ = false;
  bool end_stream_sent_ = false;
  asio::cancellation_signal cancel_;
  std::unique_ptr<asio::steady_timer> deadline_;
};

// Builds a status's trailer fields: metadata (sanitised), "grpc-status", "grpc-message"
// (percent-encoded, when not empty), "grpc-status-details-bin" (when there are details).
Metadata status_fields(const Status& status);

}  // namespace velmora::grpc

namespace velmora::grpc {

namespace detail {

// What a decoded request holds on the heap: its own count when it keeps one (generated
// messages do), a string's buffer, nothing otherwise.
template <class T>
size_t decoded_heap_bytes(const T& value) {
  if constexpr (requires { value.heap_bytes(); }) {
    return value.heap_bytes();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.capacity() > std::string().capacity() ? value.capacity() + 1 : 0;
  } else {
    return 0;
  }
}

}  // namespace detail

// A decoded request holding no more than this is covered by what its stream costs
// (kStreamCost): read_unary holds nothing for it.
inline constexpr size_t kUnheldRequestMemory = 1024;

// Reads a unary request body: decodes the first message, then reads to the end of the body
// decoding and dropping every further message (a failure in one ends the call), so the
// handler runs only once the client has finished sending. The call acts only then: until
// the body has ended it may still be refused. A body without a message is INTERNAL "Missing
// request message.". `decode` maps bytes to std::expected<T, Status>.
//
// With `held`, what the decoded request holds (its heap_bytes(), past kUnheldRequestMemory)
// is held on the call (ServerCall::hold) and handed over there, to be let go of with the
// request. When it does not fit at once, the decoded form is dropped and the message's bytes
// wait, charged, until it does; it is decoded again then. One that could never fit fails with
// hold()'s RESOURCE_EXHAUSTED status.
template <class T, class Decode>
asio::awaitable<std::expected<T, Status>> read_unary(ServerCall& call, Decode decode,
                                                     MemoryHold* held = nullptr) {
  // The first message is kept decoded while the rest arrives: charged as its encoded size, or
  // through `held` at what it holds.
  struct Held {
    ServerCall& call;
    ~Held() { call.hold_request(0); }
  } request_held{call};
  std::optional<T> first;
  bool have_first = false;
  std::string waiting;  // the first message's bytes, while its decoded form waits for room
  size_t waiting_heap = 0;
  for (;;) {
    auto next = co_await call.read(false);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!next->has_value()) break;
    auto decoded = decode(**next);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    if (have_first) continue;
    have_first = true;
    size_t heap = held == nullptr ? 0 : detail::decoded_heap_bytes(*decoded);
    if (heap > kUnheldRequestMemory) {
      if (auto refused = call.check_hold(heap)) co_return std::unexpected(std::move(*refused));
      auto now = call.try_hold(heap);
      if (!now) {
        waiting.assign(**next);
        waiting_heap = heap;
        call.hold_request(waiting.capacity());
        continue;
      }
      *held = std::move(*now);
    } else {
      call.hold_request((*next)->size());
    }
    first.emplace(std::move(*decoded));
  }
  if (!have_first) co_return std::unexpected(Status(Code::kInternal, "Missing request message."));
  if (waiting_heap > 0) {
    auto room = co_await call.hold(waiting_heap);
    if (!room) co_return std::unexpected(std::move(room.error()));
    auto decoded = decode(waiting);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    waiting = std::string();
    *held = std::move(*room);
    first.emplace(std::move(*decoded));
  }
  call.mark_acted();
  co_return std::move(*first);
}

}  // namespace velmora::grpc
