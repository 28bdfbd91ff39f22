#include "platform/grpc/connection.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detail/socket_option.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/grpc/memory_trimmer.h"
#include "platform/grpc/settings_frame.h"
#include "platform/grpc/wire_text.h"

namespace velmora::grpc {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// Output produced for one write while the socket takes all it is given; nghttp2 keeps the
// rest.
constexpr size_t kWriteCap = 256 * 1024;
// The least produced for one write while the socket is full: one frame of the largest size.
constexpr size_t kMinWriteTarget = kMaxFrameSize + 9;
// Write buffer capacity kept once output has drained.
constexpr size_t kKeptWriteCapacity = 64 * 1024;
// The stalled-output timeout is checked this many times over its length.
constexpr int kStallChecks = 4;

Connection* self_of(void* user_data) {
  return static_cast<Connection*>(user_data);
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                       ConnectionLimits limits)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      router_(std::move(router)),
      limits_(std::move(limits)),
      read_buffer_(new char[kReadSize]),
      max_streams_(limits_.max_concurrent_streams != 0
                       ? limits_.max_concurrent_streams
                       : max_concurrent_streams(limits_.memory_budget)),
      handshake_timer_(executor_),
      memory_(limits_.memory_budget, limits_.process_budget),
      room_timer_(executor_),
      output_timer_(executor_),
      write_target_(kWriteCap),
      progress_(kStallChecks),
      stall_timer_(executor_) {
  memory_.charge(static_cast<std::ptrdiff_t>(kReadSize));
  static nghttp2_session_callbacks* callbacks = make_callbacks();
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The connection's window is returned as bytes arrive; a stream's window is granted by its
  // call, which charges it first: what a client may send is then always within the budget.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Header values such as an "authorization" of "Bearer " must reach the handler as sent.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
  // Without a MAX_CONCURRENT_STREAMS setting nghttp2 would otherwise keep every closed stream
  // for priority bookkeeping until the connection ends: a few hundred bytes per call, forever.
  nghttp2_option_set_no_closed_streams(option, 1);
  // Control frames are read while output is backed up: a client that floods PINGs or
  // SETTINGS and reads nothing has its session fail with NGHTTP2_ERR_FLOODED once this many
  // acknowledgements wait, and is closed.
  nghttp2_option_set_max_outbound_ack(option, kMaxQueuedAcks);
  nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);

  // SETTINGS_MAX_CONCURRENT_STREAMS is added as the frame leaves (settings_frame.h).
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection window starts at 65,535; one WINDOW_UPDATE raises it.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowSize);
}

Connection::~Connection() {
  // Calls may outlive the connection (their handlers hold them); they must no longer reach it,
  // nor make it schedule work as they let go.
  closed_ = true;
  for (auto& [id, call] : calls_) call->on_closed(NGHTTP2_CANCEL);
  calls_.clear();
  // Closed calls whose handlers still read what was buffered charge the process from now on.
  auto holding = std::move(closed_holding_);
  closed_holding_.clear();
  for (ServerCall* call : holding) call->on_host_gone();
  nghttp2_session_del(session_);
  // Everything the connection held is free now.
  if (peak_memory_ >= kReturnAfterHolding) return_freed_memory();
}

void Connection::start() {
  // Unsent bytes in the kernel would sit ahead of any later frame; best effort, since a
  // system without the option only loses that.
  asio::error_code ignored;
  socket_.set_option(
      asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kUnsentLowWater),
      ignored);
  handshake_timer_.expires_after(limits_.handshake_timeout);
  handshake_timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (!ec && !self->handshake_done_) self->close();
  });
  asio::co_spawn(executor_, run(), [](std::exception_ptr) {});
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  try {
    flush();
    while (!closed_ && !close_after_write_) {
      if (output_backed_up()) {
        co_await wait_for_output();
        continue;
      }
      asio::error_code ec;
      size_t n = co_await socket_.async_read_some(asio::buffer(read_buffer_.get(), kReadSize),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      // A failed write may have closed the connection while this read completed: its bytes
      // belong to calls that are gone and are dropped.
      if (ec || closed_) break;
      if (!receive(std::string_view(read_buffer_.get(), n))) co_return;
    }
  } catch (...) {
    fail(std::current_exception());
    co_return;
  }
  if (!close_after_write_) close();
}

void Connection::fail(const std::exception_ptr& error) {
  close();
  if (!limits_.log_error) return;
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    limits_.log_error(fmt::format("connection failed: {}", what));
  } catch (...) {
    // Not even the line fits in memory; the connection is closed all the same.
  }
}

bool Connection::receive_for_test(std::string_view bytes) {
  if (closed_ || close_after_write_) return false;
  try {
    return receive(bytes);
  } catch (...) {
    fail(std::current_exception());
    return false;
  }
}

bool Connection::receive(std::string_view bytes) {
  if (closed_) return false;
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size());
  if (callback_error_) std::rethrow_exception(std::exchange(callback_error_, nullptr));
  if (rv < 0) {
    // A client that does not speak HTTP/2 (an HTTP/1.1 request) is closed at once; after
    // other protocol errors nghttp2 has queued a GOAWAY that leaves before the close.
    // A flood (more acknowledgements queued than kMaxQueuedAcks) ends it at once too: its
    // client is not reading what is queued.
    if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC || rv == NGHTTP2_ERR_FLOODED) {
      close();
    } else {
      close_after_write_ = true;
      flush();
    }
    return false;
  }
  if (memory_.pressed()) shed();
  schedule_flush();
  return true;
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
  handshake_timer_.cancel();
  room_timer_.cancel();
  output_timer_.cancel();
  stall_timer_.cancel();
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) {
    // nghttp2 must never hand a detached call to a callback again.
    nghttp2_session_set_stream_user_data(session_, id, nullptr);
    call->on_closed(NGHTTP2_CANCEL);
  }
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
  try {
    flush_output();
  } catch (...) {
    fail(std::current_exception());
  }
}

void Connection::flush_output() {
  if (writing_ || closed_) return;
  while (write_buffer_.size() < write_target_) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (callback_error_) std::rethrow_exception(std::exchange(callback_error_, nullptr));
    if (n < 0) {
      close();
      return;
    }
    if (n == 0) break;
    size_t at = write_buffer_.size();
    write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (!streams_announced_) {
      streams_announced_ =
          add_setting(write_buffer_, at, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams_);
    }
  }
  // Frames have left nghttp2's queue: reading goes on once few enough wait there.
  if (waiting_output_ && !output_backed_up()) wake_reader();
  if (write_buffer_.empty()) {
    // Output has drained: a large buffer is not kept.
    if (write_buffer_.capacity() > kKeptWriteCapacity) std::string().swap(write_buffer_);
    charge_write_buffer();
    if (close_after_write_ ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      close();
    }
    return;
  }
  charge_write_buffer();
  if (discard_output_) {
    if (output_sink_ != nullptr) output_sink_->append(write_buffer_);
    write_buffer_.clear();
    wake_reader();
    return;
  }
  writing_ = true;
  watch_output();
  // One write_some: what the socket does not take stays here, and no more is produced
  // until it has left.
  socket_.async_write_some(
      asio::buffer(write_buffer_),
      [self = shared_from_this()](asio::error_code ec, size_t bytes) { self->written(ec, bytes); });
}

void Connection::written(const asio::error_code& ec, size_t bytes) {
  writing_ = false;
  if (ec) {
    write_buffer_.clear();
    close();
    return;
  }
  bytes_written_ += bytes;
  size_t offered = write_buffer_.size();
  if (bytes < offered) {
    // The socket is full. Until it takes all again, produce a frame at a time: output
    // serialized here can no longer be overtaken by a PING's ACK or another stream's reply,
    // nor dropped when its stream is reset, so little of it may wait outside nghttp2.
    write_buffer_.erase(0, bytes);
    write_target_ = kMinWriteTarget;
  } else {
    write_buffer_.clear();
    if (offered >= write_target_) write_target_ = std::min(kWriteCap, write_target_ * 2);
  }
  flush();
}

void Connection::charge_write_buffer() {
  size_t now = write_buffer_.capacity();
  if (now == write_charged_) return;
  charge(static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(write_charged_));
  write_charged_ = now;
}

bool Connection::output_backed_up() const {
  // Each further stream the client opens could only queue another reset behind these, and
  // each further frame it sends another frame behind those queued.
  return queued_resets_.size() >= kMaxQueuedResets ||
         nghttp2_session_get_outbound_queue_size(session_) > kMaxQueuedFrames;
}

asio::awaitable<void> Connection::wait_for_output() {
  // Ends when queued resets or frames leave (wake_reader), or the connection closes.
  waiting_output_ = true;
  output_timer_.expires_at(asio::steady_timer::time_point::max());
  asio::error_code ec;
  co_await output_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiting_output_ = false;
}

void Connection::wake_reader() {
  if (waiting_output_) output_timer_.cancel();
}

void Connection::watch_output() {
  if (watching_ || closed_) return;
  watching_ = true;
  stall_timer_.expires_after(limits_.stalled_output_timeout / kStallChecks);
  stall_timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    self->watching_ = false;
    if (ec || self->closed_ || !self->writing_) {
      self->progress_.reset();
      return;
    }
    if (self->progress_.stalled_after(self->bytes_written_,
                                      unacknowledged_bytes(self->socket_.native_handle()))) {
      // Nothing has drained for the whole timeout: the client stopped reading.
      self->close();
      return;
    }
    self->watch_output();
  });
}

void Connection::grant(int32_t stream_id, size_t bytes) {
  if (closed_) return;
  // Fails only for a stream nghttp2 has closed already, whose call is going too.
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream_id, static_cast<int32_t>(bytes));
  schedule_flush();
}

bool Connection::submit_response(int32_t stream_id, std::span<const nghttp2_nv> fields,
                                 ServerCall* body) {
  if (closed_) return false;
  // The call stays in calls_ while its stream is open, and nghttp2 asks a data source only
  // for an open stream of a live session.
  nghttp2_data_provider provider{};
  provider.source.ptr = body;
  provider.read_callback = &read_reply;
  int rv = nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(),
                                   body != nullptr ? &provider : nullptr);
  if (rv != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  return rv == 0;
}

bool Connection::submit_trailers(int32_t stream_id, std::span<const nghttp2_nv> fields) {
  if (closed_) return false;
  int rv = nghttp2_submit_trailer(session_, stream_id, fields.data(), fields.size());
  if (rv != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  return rv == 0;
}

void Connection::resume_data(int32_t stream_id) {
  if (!closed_) nghttp2_session_resume_data(session_, stream_id);
}

ServerCall* Connection::call_of(int32_t stream_id) {
  return static_cast<ServerCall*>(nghttp2_session_get_stream_user_data(session_, stream_id));
}

template <class Work>
auto Connection::guarded(void* user_data, Work work) {
  using Result = decltype(work());
  try {
    return work();
  } catch (...) {
    self_of(user_data)->callback_error_ = std::current_exception();
    return Result{NGHTTP2_ERR_CALLBACK_FAILURE};
  }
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
        if (call->done()) return;
        try {
          call->finish(
              Status(Code::kInternal, error ? "Handler failed" : "Handler ended without a reply"));
        } catch (...) {
          // Out of memory even for a status: the stream is left to the client or to the end
          // of the connection; the loop goes on.
        }
      }));
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return guarded(user_data, [&] {
    auto* self = self_of(user_data);
    // Past the announced limit (a client that ignored it, or opened streams before it heard
    // of it) or over a budget: refused at once, its header block decoded for nothing but HPACK.
    // Every open stream has a call until it closes, so the calls are the streams open.
    if (self->calls_.size() >= self->max_streams_ || !self->memory_.admits_stream()) {
      self->refuse(frame->hd.stream_id);
      return 0;
    }
    auto call = std::make_shared<ServerCall>(self, frame->hd.stream_id, self->executor_);
    auto& held = self->calls_[frame->hd.stream_id];
    held = std::move(call);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, held.get());
    return 0;
  });
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call = self_of(user_data)->call_of(frame->hd.stream_id);
  if (call == nullptr) return 0;
  return guarded(user_data, [&] {
    call->on_header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                    std::string_view(reinterpret_cast<const char*>(value), valuelen),
                    frame->headers.cat != NGHTTP2_HCAT_REQUEST);
    if (call->header_bytes() <= kMaxHeaderListSize) return 0;
    // Larger than the list size we announced: this stream only is reset (by nghttp2, with
    // INTERNAL_ERROR), and its call let go of at once.
    auto* self = self_of(user_data);
    self->detach_call(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    self->reset_queued(frame->hd.stream_id);
    return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
  });
}

int Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
  auto* self = self_of(user_data);
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      !self->handshake_done_) {
    // The preface and the first SETTINGS have arrived: the client speaks HTTP/2.
    self->handshake_done_ = true;
    self->handshake_timer_.cancel();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->calls_.find(frame->hd.stream_id);
  if (it == self->calls_.end()) return 0;
  return guarded(user_data, [&] {
    auto call = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) call->on_end_of_body();
    // After the end of the body: padding that ends the stream needs no window back.
    if (frame->hd.type == NGHTTP2_DATA && frame->data.padlen > 0) {
      call->on_padding(frame->data.padlen);
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      call->report_memory();
      self->start_call(call);
    }
    return 0;
  });
}

int Connection::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                   const uint8_t* data, size_t len, void* user_data) {
  auto* self = self_of(user_data);
  // The connection's window is returned as bytes arrive; the stream's window is its call's.
  nghttp2_session_consume_connection(session, len);
  auto* call = self->call_of(stream_id);
  if (call == nullptr) return 0;
  return guarded(user_data, [&] {
    // A message that does not fit: the call is refused and these bytes dropped.
    if (!call->on_data(std::string_view(reinterpret_cast<const char*>(data), len))) {
      self->refuse(stream_id);
    }
    return 0;
  });
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    auto* self = self_of(user_data);
    self->reset_left(frame->hd.stream_id);
    // Our own RST_STREAM(NO_ERROR) after an early reply is no error of the client's, and
    // REFUSED_STREAM is this side's budget speaking.
    uint32_t code = frame->rst_stream.error_code;
    if (code != NGHTTP2_NO_ERROR && code != NGHTTP2_REFUSED_STREAM &&
        ++self->local_error_resets_ > kMaxLocalErrorResets) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto* call = self_of(user_data)->call_of(frame->hd.stream_id);
  if (call == nullptr || call->end_stream_sent()) return 0;
  call->set_end_stream_sent();
  // The reply is complete but the client is still sending: tell it to stop, without error.
  if (!call->body_ended()) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int,
                                  void* user_data) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) self_of(user_data)->reset_left(frame->hd.stream_id);
  // A reply header block nghttp2 refused (too large to send, say) would leave the stream open
  // for ever, its call never ending: reset it instead.
  if (frame->hd.type == NGHTTP2_HEADERS) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_INTERNAL_ERROR);
  }
  return 0;
}

ssize_t Connection::read_reply(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
  auto* call = static_cast<ServerCall*>(source->ptr);
  return guarded(user_data, [&] { return call->read_reply(buf, length, data_flags); });
}

int Connection::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                                void* user_data) {
  auto* self = self_of(user_data);
  self->reset_left(stream_id);
  auto it = self->calls_.find(stream_id);
  if (it == self->calls_.end()) return 0;
  auto call = std::move(it->second);
  self->calls_.erase(it);
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  call->on_closed(error_code);
  return 0;
}

int Connection::on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int,
                                      void* user_data) {
  // A request header block nghttp2 rejected (a malformed field, say): the stream is reset, and
  // its call is let go of now rather than when the reset leaves.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = self_of(user_data);
  if (self->call_of(frame->hd.stream_id) == nullptr) return 0;
  return guarded(user_data, [&] {
    self->detach_call(frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
    self->reset_queued(frame->hd.stream_id);
    return 0;
  });
}

nghttp2_session_callbacks* Connection::make_callbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &on_frame_not_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &on_invalid_frame_recv);
  return callbacks;
}

}  // namespace velmora::grpc
