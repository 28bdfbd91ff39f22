#include "platform/grpc/client_call.h"

#include <nghttp2/nghttp2.h>

#include "platform/grpc/client_status.h"

namespace velmora::grpc {
namespace {

// A streaming reply may hold this much received but untaken data before the server is
// made to wait (flow control); a unary reply is always taken whole.
constexpr size_t kStreamHighWater = 1 << 20;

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
  } else if (auto eof = reader_ ? reader_->finish() : std::nullopt) {
    finish(std::move(*eof));
  } else if (trailer_status_) {
    finish(std::move(*trailer_status_));
  } else {
    finish(Status(Code::kUnknown, "the reply ended without a grpc-status"));
  }
}

void ClientCall::fail(Status status) {
  if (finished_) return;
  finish(std::move(status));
  reset_stream();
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
  notify();
}

void ClientCall::reset_stream() {
  if (stream_id_ <= 0) return;
  if (auto transport = transport_.lock()) transport->reset_stream(stream_id_, NGHTTP2_CANCEL);
}

void ClientCall::release_window() {
  if (unconsumed_ == 0 || stream_id_ <= 0) return;
  if (kind_ == Kind::kServerStreaming && !finished_ && queued_bytes_ >= kStreamHighWater) return;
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
