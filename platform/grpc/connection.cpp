#include "platform/grpc/connection.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/grpc/wire_text.h"

namespace velmora::grpc {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// Output stops being produced once this much waits for the socket; nghttp2 keeps the rest.
constexpr size_t kWriteCap = 256 * 1024;

Connection* self_of(void* user_data) {
  return static_cast<Connection*>(user_data);
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      router_(std::move(router)),
      read_buffer_(new char[kReadSize]) {
  static nghttp2_session_callbacks* callbacks = make_callbacks();
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Flow control is returned as the calls take their messages, not when bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Header values such as an "authorization" of "Bearer " must reach the handler as sent.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
  // Without a MAX_CONCURRENT_STREAMS setting nghttp2 would otherwise keep every closed stream
  // for priority bookkeeping until the connection ends: a few hundred bytes per call, forever.
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection window starts at 65,535; one WINDOW_UPDATE raises it to match.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kInitialWindowSize);
}

Connection::~Connection() {
  // Calls may outlive the connection (their handlers hold them); they must no longer reach it.
  for (auto& [id, call] : calls_) call->on_closed(NGHTTP2_CANCEL);
  calls_.clear();
  nghttp2_session_del(session_);
}

void Connection::start() {
  asio::co_spawn(executor_, run(), [](std::exception_ptr) {});
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  flush();
  while (!closed_ && !close_after_write_) {
    asio::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(read_buffer_.get(), kReadSize),
                                                asio::redirect_error(asio::use_awaitable, ec));
    // A failed write may have closed the connection while this read was completing: its
    // calls are gone, so the bytes must not reach the session.
    if (ec || closed_) break;
    if (!receive(std::string_view(read_buffer_.get(), n))) co_return;
  }
  if (!close_after_write_) close();
}

bool Connection::receive_for_test(std::string_view bytes) {
  if (closed_ || close_after_write_) return false;
  return receive(bytes);
}

bool Connection::receive(std::string_view bytes) {
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size());
  if (rv < 0) {
    // A client that does not speak HTTP/2 (an HTTP/1.1 request) is closed at once; after
    // other protocol errors nghttp2 has queued a GOAWAY that leaves before the close.
    if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      close();
    } else {
      close_after_write_ = true;
      flush();
    }
    return false;
  }
  schedule_flush();
  return true;
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) call->on_closed(NGHTTP2_CANCEL);
}

void Connection::schedule_flush() {
  if (flush_scheduled_ || writing_ || closed_) return;
  flush_scheduled_ = true;
  // Posted, so that the calls made ready by this read run first and their replies share
  // one write.
  asio::post(executor_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void Connection::flush() {
  if (writing_ || closed_) return;
  while (write_buffer_.size() < kWriteCap) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      close();
      return;
    }
    if (n == 0) break;
    write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (write_buffer_.empty()) {
    if (close_after_write_ ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      close();
    }
    return;
  }
  if (discard_output_) {
    write_buffer_.clear();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(write_buffer_),
                    [self = shared_from_this()](asio::error_code ec, size_t) {
                      self->writing_ = false;
                      self->write_buffer_.clear();
                      if (ec) {
                        self->close();
                        return;
                      }
                      self->flush();
                    });
}

void Connection::consume(int32_t stream_id, size_t bytes) {
  if (closed_) return;
  nghttp2_session_consume(session_, stream_id, bytes);
  schedule_flush();
}

ServerCall* Connection::call_of(int32_t stream_id) {
  return static_cast<ServerCall*>(nghttp2_session_get_stream_user_data(session_, stream_id));
}

void Connection::start_call(const std::shared_ptr<ServerCall>& call) {
  const auto* service = router_->find(call->route_path());
  if (service == nullptr) {
    call->finish_unimplemented_path();
    return;
  }
  for (const auto& [name, value] : call->headers()) {
    if (name != "grpc-timeout") continue;
    // Only the first value counts; a malformed one counts as no deadline at all.
    if (auto timeout = parse_grpc_timeout(value)) call->start_deadline(*timeout);
    break;
  }
  auto handler = [](std::shared_ptr<Service> service,
                    std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
    co_await service->serve(call);
  };
  asio::co_spawn(
      executor_, handler(*service, call),
      asio::bind_cancellation_slot(call->cancellation_slot(), [call](std::exception_ptr error) {
        // A handler that stops without a reply (an
        // escaped failure) must not leave the call open.
        if (!call->done()) {
          call->finish(
              Status(Code::kInternal, error ? "Handler failed" : "Handler ended without a reply"));
        }
      }));
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = self_of(user_data);
  auto call = std::make_shared<ServerCall>(self, frame->hd.stream_id, self->executor_);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, call.get());
  self->calls_.emplace(frame->hd.stream_id, std::move(call));
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call = self_of(user_data)->call_of(frame->hd.stream_id);
  if (call == nullptr) return 0;
  call->on_header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                  std::string_view(reinterpret_cast<const char*>(value), valuelen),
                  frame->headers.cat != NGHTTP2_HCAT_REQUEST);
  if (call->header_bytes_ > kMaxHeaderListSize) {
    // Larger than the list size we announced: refuse this stream only.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
  auto* self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->calls_.find(frame->hd.stream_id);
  if (it == self->calls_.end()) return 0;
  auto call = it->second;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) call->on_end_of_body();
    self->start_call(call);
    return 0;
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) call->on_end_of_body();
  return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                   const uint8_t* data, size_t len, void* user_data) {
  auto* self = self_of(user_data);
  auto* call = self->call_of(stream_id);
  if (call == nullptr) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  call->on_data(std::string_view(reinterpret_cast<const char*>(data), len));
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Our own RST_STREAM(NO_ERROR) after an early reply is no error of the client's.
    if (frame->rst_stream.error_code != NGHTTP2_NO_ERROR &&
        ++self_of(user_data)->local_error_resets_ > kMaxLocalErrorResets) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto* call = self_of(user_data)->call_of(frame->hd.stream_id);
  if (call == nullptr || call->end_stream_sent_) return 0;
  call->end_stream_sent_ = true;
  // The reply is complete but the client is still sending: tell it to stop, without error.
  if (!call->body_ended_) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                                void* user_data) {
  auto* self = self_of(user_data);
  auto it = self->calls_.find(stream_id);
  if (it == self->calls_.end()) return 0;
  auto call = std::move(it->second);
  self->calls_.erase(it);
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  call->on_closed(error_code);
  return 0;
}

nghttp2_session_callbacks* Connection::make_callbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  return callbacks;
}

}  // namespace velmora::grpc
