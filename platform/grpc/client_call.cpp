#include "platform/grpc/client_call.h"

#include <fmt/format.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "platform/grpc/client_status.h"

namespace velmora::grpc {
namespace {

// A streaming reply may hold this much received but untaken data before the server is
// made to wait (flow control); a unary reply is always taken whole.
constexpr size_t kStreamHighWater = 1 << 20;

// Sent request bytes are dropped from the front of a bidirectional call's body once this
// many have gathered (and they are at least half of it), so a long call does not grow it.
constexpr size_t kCompactAfter = 64 * 1024;

bool is_status_header(const std::string& name) {
  return name == "grpc-status" || name == "grpc-message" || name == "grpc-status-details-bin";
}

void append_metadata(Metadata& to, const Metadata& from) {
  for (const auto& entry : from) {
    if (!is_status_header(entry.first)) to.push_back(entry);
  }
}

}  // namespace

void ClientCall::attach(std::weak_ptr<CallTransport> transport, int32_t stream_id) {
  transport_ = std::move(transport);
  stream_id_ = stream_id;
}

void ClientCall::on_headers(Metadata block, bool end_stream) {
  if (finished_) return;
  for (auto it = block.begin(); it != block.end();) {
    if (!it->first.empty() && it->first[0] == ':') {
      if (it->first == ":status") http_status_ = std::atoi(it->second.c_str());
      it = block.erase(it);
    } else {
      ++it;
    }
  }
  headers_ = std::move(block);
  headers_received_ = true;

  if (auto status = status_from_headers(headers_)) {
    if (end_stream) {
      trailers_only_ = true;
      finish(std::move(*status));
      return;
    }
    if (!status->ok()) {
      fail(std::move(*status));
      return;
    }
  }
  if (http_status_ != 200) {
    fail(status_from_http(http_status_));
    return;
  }
  std::string_view content_type;
  for (const auto& [name, value] : headers_) {
    if (name == "content-type") content_type = value;
  }
  if (!content_type.starts_with("application/grpc")) {
    fail(Status(Code::kUnknown,
                "invalid content-type of the reply: \"" + std::string(content_type) + "\""));
    return;
  }
  if (end_stream) {
    trailers_only_ = true;
    finish(Status(Code::kUnknown, "the reply ended without a grpc-status"));
    return;
  }
  reader_.emplace(" while receiving response with status: " + http_status_text(http_status_));
  notify();
}

void ClientCall::on_trailers(Metadata trailers) {
  trailers_ = std::move(trailers);
  trailer_status_ = status_from_headers(trailers_);
}

void ClientCall::on_data(const uint8_t* data, size_t len) {
  unconsumed_ += len;
  if (finished_ || !reader_) {
    release_window();
    return;
  }
  reader_->feed(std::string_view(reinterpret_cast<const char*>(data), len));
  bool got = false;
  for (;;) {
    auto step = reader_->next();
    if (step == FrameReader::Step::kNeedMore) break;
    if (step == FrameReader::Step::kError) {
      fail(reader_->error());
      release_window();
      return;
    }
    messages_.emplace_back(reader_->message());
    queued_bytes_ += messages_.back().size();
    got = true;
    // A unary reply is kept whole until it ends; a backend that goes on sending messages
    // into it must not grow it without bound.
    if (kind_ == Kind::kUnary && messages_.size() > 1 && queued_bytes_ > kMaxReceiveMessageSize) {
      fail(Status(Code::kResourceExhausted,
                  fmt::format("the reply's messages exceed the limit of {} bytes",
                              kMaxReceiveMessageSize)));
      release_window();
      return;
    }
  }
  release_window();
  if (got) notify();
}

void ClientCall::on_stream_close(uint32_t error_code) {
  // The connection's window was given back on arrival; a closed stream's own needs nothing.
  unconsumed_ = 0;
  stream_id_ = -1;
  if (finished_) return;
  if (error_code != NGHTTP2_NO_ERROR) {
    finish(status_from_reset(error_code));
  } else {
    finish(status_at_end());
  }
}

void ClientCall::on_remote_end() {
  // Unary and server-streaming requests are sent whole at once: their stream closes by itself.
  if (kind_ != Kind::kBidi || finished_) return;
  finish(status_at_end());
}

Status ClientCall::status_at_end() const {
  if (auto eof = reader_ ? reader_->finish() : std::nullopt) return std::move(*eof);
  if (trailer_status_) return *trailer_status_;
  return Status(Code::kUnknown, "the reply ended without a grpc-status");
}

void ClientCall::fail(Status status) {
  if (finished_) return;
  reset_stream(NGHTTP2_CANCEL);
  finish(std::move(status));
}

void ClientCall::cancel() {
  fail(Status(Code::kCancelled, "the call was cancelled"));
}

void ClientCall::finish(Status status) {
  finished_ = true;
  final_ = std::move(status);
  if (!final_.ok()) {
    append_metadata(final_.metadata, headers_);
    append_metadata(final_.metadata, trailers_);
  }
  if (kind_ == Kind::kBidi) {
    // Nothing more is sent; a stream whose request side is still open is ended here, as the
    // server asks without error once it has given its status (reset with NO_ERROR).
    body_.clear();
    body_sent_ = 0;
    send_closed_ = true;
    if (!body_ended_) reset_stream(NGHTTP2_NO_ERROR);
    notify_sender();
  }
  notify();
}

void ClientCall::reset_stream(uint32_t error_code) {
  if (stream_id_ <= 0 || reset_sent_) return;
  reset_sent_ = true;
  if (auto transport = transport_.lock()) transport->reset_stream(stream_id_, error_code);
}

ssize_t ClientCall::read_body(uint8_t* buf, size_t length, uint32_t* data_flags) {
  if (unsent() == 0 && kind_ == Kind::kBidi && !send_closed_) {
    body_deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, unsent());
  std::memcpy(buf, body_.data() + body_sent_, n);
  body_sent_ += n;
  if (unsent() == 0) {
    if (kind_ != Kind::kBidi || send_closed_) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      body_ended_ = true;
    }
    if (kind_ == Kind::kBidi) {
      body_.clear();
      body_sent_ = 0;
    } else {
      // The whole request has left: a large one is not kept until the reply comes.
      std::string().swap(body_);
      body_sent_ = 0;
    }
  } else if (kind_ == Kind::kBidi && body_sent_ >= kCompactAfter &&
             2 * body_sent_ >= body_.size()) {
    body_.erase(0, body_sent_);
    body_sent_ = 0;
  }
  if (kind_ == Kind::kBidi) notify_sender();
  return static_cast<ssize_t>(n);
}

void ClientCall::queue_message(std::string_view message) {
  if (finished_ || send_closed_) return;
  size_t at = body_.size();
  body_.resize(at + kFramePrefixSize);
  write_frame_prefix(body_.data() + at, static_cast<uint32_t>(message.size()));
  body_.append(message);
  resume_body();
}

void ClientCall::close_send() {
  if (finished_ || send_closed_) return;
  send_closed_ = true;
  resume_body();
}

void ClientCall::resume_body() {
  if (!body_deferred_ || stream_id_ <= 0) return;
  body_deferred_ = false;
  if (auto transport = transport_.lock()) transport->resume_data(stream_id_);
}

void ClientCall::notify_sender() {
  if (!send_waiter) return;
  auto current = std::move(send_waiter);
  send_waiter = nullptr;
  if (!current()) send_waiter = std::move(current);
}

void ClientCall::release_window() {
  if (unconsumed_ == 0 || stream_id_ <= 0) return;
  if (kind_ != Kind::kUnary && !finished_ && queued_bytes_ >= kStreamHighWater) return;
  if (auto transport = transport_.lock()) transport->consume(stream_id_, unconsumed_);
  unconsumed_ = 0;
}

std::optional<std::string> ClientCall::pop_message() {
  if (messages_.empty()) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  queued_bytes_ -= message.size();
  release_window();
  return message;
}

void ClientCall::notify() {
  if (!waiter) return;
  auto current = std::move(waiter);
  waiter = nullptr;
  if (!current()) waiter = std::move(current);
}

}  // namespace velmora::grpc
