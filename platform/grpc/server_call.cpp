#include "platform/grpc/server_call.h"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <cstring>
#include <ctime>

#include "platform/grpc/connection.h"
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

ServerCall::ServerCall(Connection* connection, int32_t stream_id, asio::any_io_executor executor)
    : connection_(connection),
      stream_id_(stream_id),
      executor_(std::move(executor)),
      reader_(", while sending request") {}

std::string_view ServerCall::route_path() const {
  std::string_view path = path_;
  auto query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  return path.empty() ? std::string_view("/") : path;
}

void ServerCall::on_header(std::string_view name, std::string_view value, bool trailer) {
  header_bytes_ += name.size() + value.size() + 32;
  if (!trailer && !name.empty() && name.front() == ':') {
    if (name == ":method") {
      method_ = value;
    } else if (name == ":path") {
      path_ = value;
    } else if (name == ":authority") {
      authority_ = value;
    }
    return;
  }
  (trailer ? trailers_ : headers_).emplace_back(name, value);
}

void ServerCall::on_data(std::string_view bytes) {
  // Bytes nobody will read go straight back to flow control.
  if (read_done_ || done()) {
    connection_->consume(stream_id_, bytes.size());
    return;
  }
  reader_.feed(bytes);
  unconsumed_ += bytes.size();
  read_wakeup_.notify();
}

void ServerCall::on_end_of_body() {
  body_ended_ = true;
  read_wakeup_.notify();
}

void ServerCall::release_unread() {
  // Bytes still buffered count against the connection's window until consumed; a call that
  // will read no more must hand them back or the connection would slowly starve.
  if (unconsumed_ > 0 && connection_ != nullptr) connection_->consume(stream_id_, unconsumed_);
  unconsumed_ = 0;
}

void ServerCall::on_closed(uint32_t error_code) {
  if (closed_) return;
  release_unread();
  closed_ = true;
  connection_ = nullptr;
  if (deadline_) deadline_->cancel();
  if (!finished_) {
    // The client reset the stream or the connection went away: a CANCEL reset reads as the
    // end of the body, anything else as a failure; either way the handler stops where it waits.
    if (!body_ended_ && error_code != NGHTTP2_CANCEL) transport_error_ = reset_status(error_code);
    body_ended_ = true;
    cancel_handler();
  }
  read_wakeup_.notify();
  write_wakeup_.notify();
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

asio::awaitable<ServerCall::ReadResult> ServerCall::read() {
  for (;;) {
    if (read_done_) co_return std::optional<std::string_view>();
    auto step = reader_.next();
    if (unconsumed_ > 0 && connection_ != nullptr) {
      // Return what was taken (or will be once more arrives) to the peer's window, so a
      // message larger than the window can still complete.
      connection_->consume(stream_id_, unconsumed_);
      unconsumed_ = 0;
    }
    if (step == FrameReader::Step::kMessage) co_return std::optional(reader_.message());
    if (step == FrameReader::Step::kError) {
      read_done_ = true;
      co_return std::unexpected(reader_.error());
    }
    if (body_ended_) {
      read_done_ = true;
      if (transport_error_) co_return std::unexpected(*transport_error_);
      if (auto status = reader_.finish()) co_return std::unexpected(std::move(*status));
      co_return std::optional<std::string_view>();
    }
    auto woken = co_await read_wakeup_.wait();
    if (!woken) throw_cancelled();
  }
}

void ServerCall::send_headers(Metadata metadata) {
  if (headers_sent_ || done()) return;
  headers_sent_ = true;
  if (deadline_) deadline_->cancel();
  sanitize_reply_metadata(metadata);
  std::vector<nghttp2_nv> nva;
  nva.reserve(metadata.size() + 3);
  nva.push_back(make_nv(":status", "200"));
  nva.push_back(make_nv("content-type", "application/grpc"));
  for (const auto& [name, value] : metadata) nva.push_back(make_nv(name, value));
  nva.push_back(make_nv("date", current_date()));
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void*) -> ssize_t {
    return static_cast<ServerCall*>(source->ptr)->read_reply(buf, length, data_flags);
  };
  nghttp2_submit_response(connection_->session_, stream_id_, nva.data(), nva.size(), &provider);
  connection_->schedule_flush();
}

bool ServerCall::queue_message(std::string_view encoded) {
  if (done()) return false;
  if (auto status = check_send_length(encoded.size())) {
    finish(*status);
    return false;
  }
  send_headers();
  if (reply_offset_ > 0 && reply_offset_ == reply_.size()) {
    reply_.clear();
    reply_offset_ = 0;
  }
  char prefix[kFramePrefixSize];
  write_frame_prefix(prefix, static_cast<uint32_t>(encoded.size()));
  reply_.append(prefix, kFramePrefixSize);
  reply_.append(encoded);
  resume_reply();
  return true;
}

asio::awaitable<bool> ServerCall::send_message(std::string_view encoded) {
  while (!done() && reply_.size() - reply_offset_ > kMaxQueuedReplyBytes) {
    auto woken = co_await write_wakeup_.wait();
    if (!woken) throw_cancelled();
  }
  co_return queue_message(encoded);
}

void ServerCall::resume_reply() {
  if (data_deferred_ && connection_ != nullptr) {
    data_deferred_ = false;
    nghttp2_session_resume_data(connection_->session_, stream_id_);
  }
  if (connection_ != nullptr) connection_->schedule_flush();
}

ssize_t ServerCall::read_reply(uint8_t* buf, size_t length, uint32_t* data_flags) {
  size_t available = reply_.size() - reply_offset_;
  size_t n = std::min(length, available);
  if (n > 0) {
    std::memcpy(buf, reply_.data() + reply_offset_, n);
    reply_offset_ += n;
    if (reply_offset_ == reply_.size()) {
      reply_.clear();
      reply_offset_ = 0;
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
    nghttp2_submit_trailer(connection_->session_, stream_id_, nva.data(), nva.size());
    return static_cast<ssize_t>(n);
  }
  if (n > 0) return static_cast<ssize_t>(n);
  data_deferred_ = true;
  return NGHTTP2_ERR_DEFERRED;
}

void ServerCall::submit_trailers_only(const Status& status) {
  Metadata fields = status_fields(status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 3);
  nva.push_back(make_nv(":status", "200"));
  nva.push_back(make_nv("content-type", "application/grpc"));
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));
  nva.push_back(make_nv("date", current_date()));
  nghttp2_submit_response(connection_->session_, stream_id_, nva.data(), nva.size(), nullptr);
}

void ServerCall::finish(const Status& status) {
  if (done()) return;
  finished_ = true;
  release_unread();
  if (deadline_) deadline_->cancel();
  if (!headers_sent_) {
    headers_sent_ = true;
    submit_trailers_only(status);
    connection_->schedule_flush();
  } else {
    trailers_out_ = status_fields(status);
    trailers_pending_ = true;
    resume_reply();
  }
  write_wakeup_.notify();
}

void ServerCall::finish_unimplemented_path() {
  if (done()) return;
  finished_ = true;
  release_unread();
  headers_sent_ = true;
  read_done_ = true;
  nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "12"),
                      make_nv("content-type", "application/grpc"), make_nv("date", current_date())};
  nghttp2_submit_response(connection_->session_, stream_id_, nva, std::size(nva), nullptr);
  connection_->schedule_flush();
}

}  // namespace velmora::grpc
