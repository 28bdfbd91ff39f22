#include "platform/grpc/server_call.h"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>
#include <algorithm>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <cstring>
#include <ctime>

#include "platform/grpc/memory_trimmer.h"
#include "platform/grpc/wire_text.h"

namespace velmora::grpc {
namespace {

// A handler is cancelled as a whole (reset stream, lost connection, deadline): it unwinds
// from where it waits, as asio's own operations make it.
[[noreturn]] void throw_cancelled() {
  throw std::system_error(asio::error::operation_aborted);
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                    const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The "date" header changes once a second; each loop thread keeps its own copy.
const std::string& current_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_second = second;
    cached = http_date(now);
  }
  return cached;
}

// How a stream reset by the client reads as a status (the codes gRPC assigns to HTTP/2 reset
// reasons).
Status reset_status(uint32_t error_code) {
  return Status(reset_code(error_code), fmt::format("h2 protocol error: stream error received: {}",
                                                    nghttp2_http2_strerror(error_code)));
}

// Reply buffer capacity a stream keeps once its queue has drained.
constexpr size_t kKeptReplyCapacity = 64 * 1024;

// Ends the text of an invalid compression flag in a request message.
constexpr const char* kRequestFlagSuffix = ", while sending request";

// Size of a header field as HTTP/2 counts it against a header list limit.
constexpr size_t field_size(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

// Heap bytes a string of `size` characters takes beyond its own storage (none while it fits
// the short-string buffer).
size_t text_memory(size_t size) {
  static const size_t kShort = std::string().capacity();
  return size <= kShort ? 0 : size + 1;
}

// Fields of a trailers-only reply besides the status fields: ":status", "content-type", "date".
constexpr size_t kTrailersOnlyFixed = field_size(":status", "200") +
                                      field_size("content-type", "application/grpc") +
                                      field_size("date", "Thu, 01 Jan 1970 00:00:00 GMT");

// The longest prefix of `text` that ends on a UTF-8 character boundary and whose
// percent-encoded form takes at most `room` bytes.
std::string_view fitting_prefix(std::string_view text, size_t room) {
  size_t encoded = 0;
  size_t end = 0;
  while (end < text.size()) {
    size_t next = encoded + (percent_encode(text.substr(end, 1)).size());
    if (next > room) break;
    encoded = next;
    ++end;
  }
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

// The status fields of a reply block whose other fields take `other_bytes`; a message that
// would take the block past kMaxReplyHeaderListSize is cut to fit.
Metadata fitted_status_fields(const Status& status, size_t other_bytes) {
  Metadata fields = status_fields(status);
  size_t total = other_bytes;
  for (const auto& [name, value] : fields) total += field_size(name, value);
  if (total <= kMaxReplyHeaderListSize || status.message.empty()) return fields;
  for (auto& [name, value] : fields) {
    if (name != "grpc-message") continue;
    size_t others = total - field_size(name, value);
    size_t room = others + field_size(name, "") < kMaxReplyHeaderListSize
                      ? kMaxReplyHeaderListSize - others - field_size(name, "")
                      : 0;
    value = percent_encode(fitting_prefix(status.message, room));
    break;
  }
  return fields;
}

}  // namespace

Metadata status_fields(const Status& status) {
  Metadata fields = status.metadata;
  sanitize_reply_metadata(fields);
  fields.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) fields.emplace_back("grpc-message", percent_encode(status.message));
  if (!status.details.empty()) {
    fields.emplace_back("grpc-status-details-bin", base64_encode_unpadded(status.details));
  }
  return fields;
}

ServerCall::ServerCall(CallHost* host, int32_t stream_id, asio::any_io_executor executor)
    : host_(host),
      keeper_(host),
      stream_id_(stream_id),
      executor_(std::move(executor)),
      reader_(kRequestFlagSuffix) {}

ServerCall::~ServerCall() {
  // An open call is let go of by its connection first (on_closed).
  if (!closed_) return;
  end_turn();
  if (keeper_ != nullptr) {
    if (charged_ > 0) keeper_->charge(-static_cast<std::ptrdiff_t>(charged_));
    keeper_->release_closed(this);
  } else if (process_ != nullptr && charged_ > 0) {
    process_->add(-static_cast<std::ptrdiff_t>(charged_));
    if (process_->released(charged_)) return_freed_memory();
  }
}

class ServerCall::HeldElsewhere final : public ::velmora::async::MemoryAccount {
 public:
  HeldElsewhere(std::weak_ptr<ServerCall> call, bool after_close)
      : call_(std::move(call)), after_close_(after_close) {}

  bool try_charge(std::size_t bytes) override {
    auto call = call_.lock();
    if (!call || !call->may_take(bytes, after_close_)) return false;
    add(*call, static_cast<std::ptrdiff_t>(bytes));
    return true;
  }
  void charge(std::size_t bytes) override {
    if (auto call = call_.lock()) add(*call, static_cast<std::ptrdiff_t>(bytes));
  }
  void release(std::size_t bytes) override {
    if (auto call = call_.lock()) add(*call, -static_cast<std::ptrdiff_t>(bytes));
  }

 private:
  static void add(ServerCall& call, std::ptrdiff_t bytes) {
    call.held_elsewhere_ =
        static_cast<size_t>(static_cast<std::ptrdiff_t>(call.held_elsewhere_) + bytes);
    call.report_memory();
  }
  std::weak_ptr<ServerCall> call_;
  bool after_close_;
};

std::shared_ptr<::velmora::async::MemoryAccount> ServerCall::memory_account() {
  return std::make_shared<HeldElsewhere>(weak_from_this(), false);
}

std::shared_ptr<::velmora::async::MemoryAccount> ServerCall::handling_account() {
  handling_account_made_ = true;
  return std::make_shared<HeldElsewhere>(weak_from_this(), true);
}

bool ServerCall::may_take(size_t bytes, bool after_close) const {
  if (host_ != nullptr) return host_->fits(bytes);
  if (!closed_ || !after_close) return false;
  if (keeper_ != nullptr) return keeper_->fits(bytes);
  // As a connection's rule: a call holding little is served however full the process is.
  if (process_ == nullptr || charged_ + bytes <= kConnectionMemoryFloor) return true;
  return process_->used() + static_cast<int64_t>(bytes) <= static_cast<int64_t>(process_->limit());
}

void MemoryHold::set(size_t bytes) {
  if (bytes == bytes_) return;
  if (auto call = call_.lock()) {
    call->add_held(static_cast<std::ptrdiff_t>(bytes) - static_cast<std::ptrdiff_t>(bytes_));
  }
  bytes_ = bytes;
}

void MemoryHold::merge(MemoryHold other) {
  if (other.bytes_ == 0) return;
  if (bytes_ == 0) {
    *this = std::move(other);
    return;
  }
  // Both are held on the same call: only who lets go of them changes.
  bytes_ += std::exchange(other.bytes_, 0);
}

void ServerCall::add_held(std::ptrdiff_t bytes) {
  handler_holds_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(handler_holds_) + bytes);
  held_elsewhere_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(held_elsewhere_) + bytes);
  report_memory();
}

namespace {

// What a holding of `bytes` must leave free of the connection's budget, as a grant does.
size_t hold_room(size_t bytes) {
  return bytes > kSmallMessage ? kSmallMessageRoom : 0;
}

Status too_large_to_hold(size_t bytes, size_t budget) {
  return Status(Code::kResourceExhausted,
                fmt::format("Request too large to process: it needs {} bytes of memory, more than "
                            "its connection may hold ({} bytes)",
                            bytes, budget));
}

Status no_room_to_hold(size_t bytes) {
  return Status(Code::kResourceExhausted,
                fmt::format("Request too large to process now: it needs {} more bytes of memory "
                            "while its connection's memory is taken by other calls",
                            bytes));
}

Status ended_while_holding() {
  return Status(Code::kCancelled, "The call ended while it waited for memory");
}

}  // namespace

bool ServerCall::hold_fits(size_t bytes) const {
  if (host_ == nullptr) return false;
  // While a call that holds memory waits for more, calls that hold none and want more than a
  // small message wait behind it: otherwise new requests could take every release before it.
  // A small holding (a short reply) still goes.
  if (handler_holds_ == 0 && bytes > kSmallMessage) {
    auto waiter = host_->holding_waiter().lock();
    if (waiter && waiter.get() != this && waiter->waits_holding_ && !waiter->done()) return false;
  }
  return host_->fits(bytes + hold_room(bytes));
}

std::optional<Status> ServerCall::check_hold(size_t bytes) const {
  if (host_ == nullptr) return std::nullopt;
  // With what the handler holds already, which it lets go of only once it is done.
  size_t total = handler_holds_ + bytes;
  if (total + hold_room(total) <= host_->memory_budget()) return std::nullopt;
  return too_large_to_hold(total, host_->memory_budget());
}

std::optional<MemoryHold> ServerCall::try_hold(size_t bytes) {
  if (bytes == 0) return MemoryHold();
  if (!hold_fits(bytes)) return std::nullopt;
  auto self = weak_from_this();
  // A call not owned by a shared pointer cannot be released from a holding: nothing is held.
  if (self.expired()) return MemoryHold();
  add_held(static_cast<std::ptrdiff_t>(bytes));
  return MemoryHold(std::move(self), bytes);
}

asio::awaitable<std::expected<MemoryHold, Status>> ServerCall::hold(size_t bytes) {
  if (bytes == 0) co_return MemoryHold();
  if (auto refused = check_hold(bytes)) co_return std::unexpected(std::move(*refused));
  // Cleared however the wait ends, cancellation included.
  struct Waiting {
    ServerCall& call;
    ~Waiting() { call.waits_holding_ = false; }
  } waiting{*this};
  for (;;) {
    if (done() || host_ == nullptr) co_return std::unexpected(ended_while_holding());
    if (auto held = try_hold(bytes)) co_return std::move(*held);
    if (handler_holds_ > 0 && !waits_holding_) {
      auto waiter = host_->holding_waiter().lock();
      if (waiter && waiter.get() != this && waiter->waits_holding_ && !waiter->done()) {
        // Two calls that each hold memory and wait for more could wait on each other for
        // ever: one waits, the others let go.
        co_return std::unexpected(no_room_to_hold(bytes));
      }
      waits_holding_ = true;
      host_->holding_waiter() = weak_from_this();
    }
    host_->wait_for_room(stream_id_);
    auto woken = co_await write_wakeup_.wait();
    if (!woken) throw_cancelled();
  }
}

void ServerCall::charge_to(size_t now) {
  keeper_->charge(static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(charged_));
  charged_ = now;
}

size_t ServerCall::input_held() const {
  // An empty reader keeps no storage but a string's own.
  static const size_t kEmpty = std::string().capacity();
  return reader_.memory() > kEmpty ? reader_.memory() : 0;
}

size_t ServerCall::held_after_close() const {
  return input_held() + waiting_reply_ + held_elsewhere_ + held_request_;
}

void ServerCall::report_closed() {
  size_t now = held_after_close();
  if (now == charged_) return;
  auto delta = static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(charged_);
  charged_ = now;
  if (keeper_ != nullptr) {
    keeper_->charge(delta);
  } else if (process_ != nullptr) {
    process_->add(delta);
    if (delta < 0 && process_->released(static_cast<size_t>(-delta))) return_freed_memory();
  }
}

void ServerCall::on_host_gone() {
  keeper_ = nullptr;
  // The turn went with the connection.
  has_turn_ = false;
  turn_left_ = 0;
  if (process_ != nullptr && charged_ > 0) process_->add(static_cast<std::ptrdiff_t>(charged_));
}

std::string_view ServerCall::route_path() const {
  std::string_view path = path_;
  auto query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  return path.empty() ? std::string_view("/") : path;
}

void ServerCall::on_header(std::string_view name, std::string_view value, bool trailer) {
  header_bytes_ += field_size(name, value);
  if (!trailer && !name.empty() && name.front() == ':') {
    if (name == ":method") {
      method_ = value;
    } else if (name == ":path") {
      path_ = value;
    } else if (name == ":authority") {
      authority_ = value;
    }
    header_memory_ += text_memory(value.size());
  } else {
    // Charged at what the field costs where it is stored: its pair in a vector that doubles,
    // and its text past the strings' own storage.
    auto& fields = trailer ? trailers_ : headers_;
    size_t capacity = fields.capacity();
    fields.emplace_back(name, value);
    header_memory_ += (fields.capacity() - capacity) * sizeof(Metadata::value_type) +
                      text_memory(name.size()) + text_memory(value.size());
  }
  // Charged as they arrive, a kibibyte at a time (the rest with the complete block): a long
  // block is counted before it ends, a common one costs a single charge.
  if (header_memory_ >= header_memory_charged_ + kHeaderChargeStep) report_memory();
}

bool ServerCall::on_data(std::string_view bytes) {
  // nghttp2 holds the client to its window; what arrives was granted, and charged, already.
  window_.arrived(bytes.size());
  // Bytes nobody will read are dropped; their window is not granted again.
  if (!receiving()) return true;
  // Follow the framing as bytes arrive, so that each message's rest can be granted once its
  // prefix is in.
  for (size_t at = 0; at < bytes.size() && !framing_lost_;) {
    if (message_left_ > 0) {
      size_t n = std::min(message_left_, bytes.size() - at);
      message_left_ -= n;
      at += n;
      continue;
    }
    size_t n = std::min(kFramePrefixSize - prefix_have_, bytes.size() - at);
    std::memcpy(prefix_ + prefix_have_, bytes.data() + at, n);
    prefix_have_ += n;
    at += n;
    if (prefix_have_ < kFramePrefixSize) break;
    prefix_have_ = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(prefix_);
    uint64_t length =
        (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
    if (length > kMaxReceiveMessageSize) {
      // The reader fails on it when the handler reads; nothing after it is a message.
      framing_lost_ = true;
      break;
    }
    message_left_ = length;
    message_size_ = kFramePrefixSize + length;
  }
  reader_.feed(bytes);
  if (!update_window(true)) return false;
  size_buffer();
  report_memory();
  read_wakeup_.notify();
  return true;
}

void ServerCall::on_padding(size_t bytes) {
  // Padding is never buffered: the window it took stays charged, and is given back with the
  // stream's next grant, or on its own a batch at a time, never frame by frame.
  window_.padding_arrived(bytes);
  if (host_ == nullptr || !receiving() || framing_lost_) return;
  // From the first padded frame on, the message under way needs room for padding besides its
  // rest; and padding may have worn down what is open.
  update_window(false);
  size_buffer();
  report_memory();
}

bool ServerCall::update_window(bool may_refuse) {
  if (host_ == nullptr || !receiving() || framing_lost_) return true;
  size_t buffered = reader_.buffered();
  bool message_waits = window_.message_waits(message_left_);
  size_t more = window_.due(buffered, message_left_);
  if (more == 0) {
    held_back_ = false;
    return true;
  }
  report_memory();
  // What padding took is charged until it is given back: only the rest of a grant needs room.
  size_t beyond = more - std::min(more, window_.padding());
  if (beyond == 0 || host_->admits_grant(beyond)) {
    held_back_ = false;
    grant(more);
    return true;
  }
  if (message_waits) {
    // The client may have seen an acted call's effects, so refusing it (which invites a
    // retry) would do them twice: its message is held back instead.
    if (!acted_ && may_refuse) return false;
    held_back_ = true;
    if (window_.used_up() && !has_turn_ && host_->take_turn(message_size_)) {
      // Every byte granted has arrived and the turn is free: the message completes over the
      // budget, so held messages never wait on each other for ever.
      has_turn_ = true;
      turn_left_ = buffered + message_left_;
      held_back_ = false;
      grant(more);
      return true;
    }
  }
  // A batch of padding goes back all the same, before nghttp2 would grant it unasked.
  if (window_.padding() >= kPaddingBatch) grant(window_.padding());
  host_->wait_for_room(stream_id_);
  return true;
}

void ServerCall::grant(size_t bytes) {
  window_.granted(bytes);
  report_memory();
  host_->grant(stream_id_, bytes);
}

void ServerCall::end_turn() {
  if (!has_turn_) return;
  has_turn_ = false;
  turn_left_ = 0;
  if (keeper_ != nullptr) keeper_->end_turn();
}

void ServerCall::size_buffer() {
  // A large message granted whole is buffered in one allocation of its size, charged already.
  if (message_left_ > kSmallMessage && window_.open() >= message_left_) {
    reader_.expect(message_left_);
  }
}

void ServerCall::on_room() {
  if (host_ == nullptr) return;
  update_window(false);
  size_buffer();
  report_memory();
  // A producer waiting in wait_for_room() checks again.
  write_wakeup_.notify();
}

void ServerCall::on_end_of_body() {
  body_ended_ = true;
  report_memory();  // the window is no longer charged
  read_wakeup_.notify();
  body_has_ended();
}

void ServerCall::when_body_ends(std::function<void()> notify) {
  if (body_ended_) {
    notify();
    return;
  }
  body_end_watchers_.push_back(std::move(notify));
}

void ServerCall::body_has_ended() {
  auto watchers = std::move(body_end_watchers_);
  body_end_watchers_.clear();
  for (auto& notify : watchers) notify();
}

void ServerCall::on_closed(uint32_t error_code) {
  if (closed_) return;
  closed_ = true;
  if (host_ != nullptr) {
    if (reply_reported_ > 0) host_->reply_queued(-static_cast<std::ptrdiff_t>(reply_reported_));
    process_ = host_->process_budget();
  }
  reply_reported_ = 0;
  // Nothing more leaves on a closed stream.
  std::string().swap(reply_);
  reply_offset_ = 0;
  message_left_ = 0;
  held_back_ = false;
  host_ = nullptr;
  if (deadline_) deadline_->cancel();
  if (!finished_) {
    // The client reset the stream or the connection went away: a CANCEL reset reads as the
    // end of the body, anything else as a failure; either way the handler stops where it waits.
    // A call this side refused fails even with its whole body in: its client will retry it.
    if (error_code != NGHTTP2_CANCEL && (!body_ended_ || error_code == NGHTTP2_REFUSED_STREAM)) {
      transport_error_ = reset_status(error_code);
    }
    body_ended_ = true;
    cancel_handler();
  }
  if (!acted_) {
    // Its handler never gets what is buffered (read()): it goes now, and the call is refused or
    // shed at once. Whole messages are dropped unseen; a truncated one still reads as such.
    if (!transport_error_) {
      auto step = reader_.next();
      while (step == FrameReader::Step::kMessage) step = reader_.next();
      transport_error_ = step == FrameReader::Step::kError ? reader_.error() : reader_.finish();
    }
    reader_.reset();
  }
  // What the call still holds stays charged until it is let go of: a handler that reads on
  // (a tunnel's) may take tens of seconds to read what was buffered, and a connection whose
  // client resets such streams would otherwise take new calls and messages in its place. The
  // turn stays too while its message is buffered, so the connection holds still one message
  // beyond its budget.
  report_closed();
  if (input_held() == 0) end_turn();
  if (keeper_ != nullptr) {
    if (charged_ > 0 || has_turn_ || handling_account_made_) {
      keeper_->keep_closed(this);
    } else {
      keeper_ = nullptr;
    }
  }
  // Nothing more arrives on a closed stream, also after the reply has ended: a task that
  // still reads the body (a tunnel's message handler outlives its reply) must see its end.
  body_ended_ = true;
  read_wakeup_.notify();
  write_wakeup_.notify();
  body_has_ended();
}

void ServerCall::cancel_handler() {
  cancel_.emit(asio::cancellation_type::terminal);
}

void ServerCall::start_deadline(std::chrono::nanoseconds timeout) {
  deadline_ = std::make_unique<asio::steady_timer>(executor_, timeout);
  deadline_->async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->headers_sent_ || self->done()) return;
    // Cancel first: the handler's unwinding is then queued on this loop ahead of the write
    // that carries the reply, so its work has stopped before the client learns of it.
    self->cancel_handler();
    self->finish(Status(Code::kCancelled, "Timeout expired"));
  });
}

asio::awaitable<ServerCall::ReadResult> ServerCall::read(bool acts) {
  for (;;) {
    if (read_done_) co_return std::optional<std::string_view>();
    if (closed_ && !finished_ && !acted_) {
      // The stream ended before the call acted (refused, shed, reset, connection lost): what
      // is buffered is not handed out, even if the handler's wake-up was already on its way,
      // so a refused call never acts and its client's retry does it once. A call that has
      // acted (a tunnel) still gets what its client sent before it went.
      read_done_ = true;
      // What was buffered went as the stream closed (on_closed).
      std::optional<Status> failure = transport_error_;
      end_turn();
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return std::optional<std::string_view>();
    }
    // The handler is done with the message it took last: its bytes go now, not when more
    // arrive, and the turn it took them in passes on only now that they are gone.
    if (reader_.discard_taken()) report_memory();
    if (has_turn_ && turn_left_ == 0) end_turn();
    auto step = reader_.next();
    if (step == FrameReader::Step::kMessage) {
      if (acts) acted_ = true;
      if (has_turn_) {
        size_t taken = kFramePrefixSize + reader_.message().size();
        turn_left_ -= std::min(turn_left_, taken);
      }
      update_window(false);
      co_return std::optional(reader_.message());
    }
    if (step == FrameReader::Step::kError) {
      read_done_ = true;
      message_left_ = 0;
      end_turn();
      report_memory();  // a failed reader lets go of its buffer
      co_return std::unexpected(reader_.error());
    }
    if (body_ended_) {
      read_done_ = true;
      end_turn();
      std::optional<Status> failure = transport_error_;
      if (!failure) failure = reader_.finish();
      // Nothing more is read: the buffer goes now rather than with the call, which a handler
      // may keep for long after its request (a relay waiting a minute).
      reader_.reset();
      report_memory();
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return std::optional<std::string_view>();
    }
    update_window(false);
    auto woken = co_await read_wakeup_.wait();
    if (!woken) throw_cancelled();
  }
}

void ServerCall::send_headers(Metadata metadata) {
  if (headers_sent_ || done()) return;
  headers_sent_ = true;
  acted_ = true;
  if (deadline_) deadline_->cancel();
  sanitize_reply_metadata(metadata);
  std::vector<nghttp2_nv> nva;
  nva.reserve(metadata.size() + 3);
  nva.push_back(make_nv(":status", "200"));
  nva.push_back(make_nv("content-type", "application/grpc"));
  for (const auto& [name, value] : metadata) nva.push_back(make_nv(name, value));
  nva.push_back(make_nv("date", current_date()));
  host_->submit_response(stream_id_, nva, this);
  host_->schedule_flush();
}

bool ServerCall::queue_message(std::string_view encoded) {
  return queue_encoded(encoded.size(), [encoded](std::string& out) { out.append(encoded); });
}

bool ServerCall::start_message(size_t bytes) {
  if (done()) return false;
  if (auto status = check_send_length(bytes)) {
    finish(*status);
    return false;
  }
  send_headers();
  // A stream whose peer keeps some bytes queued never drains the buffer completely, so the
  // part already sent is dropped once it is at least as long as what remains: the buffer
  // then stays about twice the queued bytes, and each byte is moved at most once more.
  if (reply_offset_ > 0 && reply_offset_ >= reply_.size() - reply_offset_) {
    reply_.erase(0, reply_offset_);
    reply_offset_ = 0;
  }
  size_t queued = reply_.size() - reply_offset_;
  size_t needed = queued + kFramePrefixSize + bytes;
  if (needed > reply_.capacity()) {
    // The reply is charged at its capacity: sized exactly for a message alone, and grown by
    // a quarter past what is queued rather than doubled while some of it waits, so that a
    // stream that keeps bytes queued still grows it in few steps. A fresh string takes the
    // capacity asked for.
    std::string bigger;
    bigger.reserve(queued == 0 ? needed : needed + needed / 4);
    bigger.append(reply_, reply_offset_);
    reply_.swap(bigger);
    reply_offset_ = 0;
  }
  // The prefix is written once the message is in, with the length it took.
  reply_.append(kFramePrefixSize, '\0');
  return true;
}

void ServerCall::end_message(size_t at) {
  write_frame_prefix(reply_.data() + at - kFramePrefixSize,
                     static_cast<uint32_t>(reply_.size() - at));
  report_memory();
  resume_reply();
}

asio::awaitable<bool> ServerCall::wait_for_room(size_t bytes) {
  // Woken by this stream's draining, or by the host once memory is given back anywhere on
  // the connection; a connection with no reply queued always takes one message, so no
  // stream waits on the others for ever.
  for (;;) {
    if (done() || host_ == nullptr) co_return false;
    size_t queued = reply_.size() - reply_offset_;
    if (queued <= kMaxQueuedReplyBytes) {
      // A message waiting in send_message is charged already.
      size_t more = kFramePrefixSize + bytes - std::min(bytes, waiting_reply_);
      if (host_->room_for_reply(more)) co_return true;
      host_->wait_for_room(stream_id_);
    }
    auto woken = co_await write_wakeup_.wait();
    if (!woken) throw_cancelled();
  }
}

asio::awaitable<bool> ServerCall::send_message(std::string_view encoded) {
  // Bytes handed over count at once: a producer that made its message before asking for room
  // holds it charged while it waits, also when the wait ends by cancellation.
  auto append = [encoded](std::string& out) { out.append(encoded); };
  co_return co_await send_encoded(encoded.size(), append);
}

void ServerCall::resume_reply() {
  if (host_ == nullptr) return;
  if (data_deferred_) {
    data_deferred_ = false;
    host_->resume_data(stream_id_);
  }
  host_->schedule_flush();
}

ssize_t ServerCall::read_reply(uint8_t* buf, size_t length, uint32_t* data_flags) {
  size_t available = reply_.size() - reply_offset_;
  size_t n = std::min(length, available);
  if (n > 0) {
    std::memcpy(buf, reply_.data() + reply_offset_, n);
    reply_offset_ += n;
    if (reply_offset_ == reply_.size()) {
      // A large reply's buffer is not kept once it has left.
      if (reply_.capacity() > kKeptReplyCapacity) std::string().swap(reply_);
      reply_.clear();
      reply_offset_ = 0;
      report_memory();
    }
    write_wakeup_.notify();
  }
  if (reply_.size() - reply_offset_ > 0) return static_cast<ssize_t>(n);
  if (trailers_pending_) {
    trailers_pending_ = false;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::vector<nghttp2_nv> nva;
    nva.reserve(trailers_out_.size());
    for (const auto& [name, value] : trailers_out_) nva.push_back(make_nv(name, value));
    if (host_ != nullptr) host_->submit_trailers(stream_id_, nva);
    return static_cast<ssize_t>(n);
  }
  if (n > 0) return static_cast<ssize_t>(n);
  data_deferred_ = true;
  return NGHTTP2_ERR_DEFERRED;
}

void ServerCall::submit_trailers_only(const Status& status) {
  Metadata fields = fitted_status_fields(status, kTrailersOnlyFixed);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 3);
  nva.push_back(make_nv(":status", "200"));
  nva.push_back(make_nv("content-type", "application/grpc"));
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));
  nva.push_back(make_nv("date", current_date()));
  host_->submit_response(stream_id_, nva, nullptr);
}

void ServerCall::finish(const Status& status) {
  if (done() || host_ == nullptr) return;
  finished_ = true;
  acted_ = true;
  end_turn();
  report_memory();  // the window is no longer charged
  if (deadline_) deadline_->cancel();
  if (!headers_sent_) {
    headers_sent_ = true;
    submit_trailers_only(status);
    host_->schedule_flush();
  } else {
    trailers_out_ = fitted_status_fields(status, 0);
    trailers_pending_ = true;
    resume_reply();
  }
  write_wakeup_.notify();
}

void ServerCall::finish_unimplemented_path() {
  if (done() || host_ == nullptr) return;
  finished_ = true;
  acted_ = true;
  end_turn();
  report_memory();
  headers_sent_ = true;
  read_done_ = true;
  nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "12"),
                      make_nv("content-type", "application/grpc"), make_nv("date", current_date())};
  host_->submit_response(stream_id_, nva, nullptr);
  host_->schedule_flush();
}

}  // namespace velmora::grpc
