/*
 * Drives an nghttp2 client session over a TCP or TLS socket and routes what arrives to the calls
 * by stream id. open() resolves, connects, does any TLS handshake and runs start(), then reports
 * once the server's SETTINGS are in. From then on read_more() loops: received() feeds bytes to
 * nghttp2, whose callbacks look up the call in calls_, and flush() writes what the session has
 * queued. submit() and the stream methods queue frames and leave sending to schedule_flush(). Read
 * and write errors end in close(), which fails the remaining calls.
 */
#include "platform/grpc/channel_connection.h"

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/async/completion.h"
#include "platform/async/turn.h"
#include "platform/grpc/client_call.h"

namespace velmora::grpc {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Largest reply header block kept, counted as HTTP/2 counts a header list (name, value and 32
// bytes per field). HPACK lets one byte repeat a table entry of up to 4 KiB, so without a
// limit a block of a few frames stands for hundreds of megabytes of fields.
constexpr size_t kMaxHeaderListSize = 16384;
// A server that accepts the connection but never speaks HTTP/2 fails the calls waiting for it.
constexpr std::chrono::seconds kHandshakeTimeout{10};

// The flags make nghttp2 keep these pointers instead of copying, so both strings must outlive the
// sending of the header block. nghttp2 lowercases only names it copies, so names passed here must
// already be lower case.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// A URL writes an IPv6 host in brackets but the resolver wants the bare address: "[::1]" has five
// characters, and substr(1, 3) leaves "::1".
std::string host_for_resolver(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// A peer that vanishes without closing the connection (a dead host, a dropped route) must
// not leave calls waiting for ever. The kernel's keep-alive probes and a limit on unanswered
// sent data find it within about a minute; unlike HTTP/2 pings they are invisible to the
// server's gRPC layer, which could take frequent pings for abuse.
void watch_for_dead_peer(asio::ip::tcp::socket& socket) {
  // An idle connection is given up after 30 s of silence and 3 unanswered probes 10 s apart, 60 s
  // in all. The limit on unacknowledged data is the same 60000 ms.
  int fd = socket.native_handle();
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned int user_timeout_ms = 60000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof(user_timeout_ms));
}

// Tells a full send buffer, which only means waiting, from a real write error.
bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// The nghttp2 callbacks; `user_data` is the connection.
struct SessionCallbacks {
  static ChannelConnection& self(void* user_data) {
    return *static_cast<ChannelConnection*>(user_data);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void* user_data) {
    self(user_data).block_.clear();
    self(user_data).block_size_ = 0;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    auto& conn = self(user_data);
    bool was_within = conn.block_size_ <= kMaxHeaderListSize;
    // Example: "grpc-status: 0" counts 11 + 1 + 32 = 44 bytes, so 372 such fields (16368) fit and
    // the 373rd crosses the limit.
    conn.block_size_ += namelen + valuelen + 32;
    if (conn.block_size_ > kMaxHeaderListSize) {
      // The rest of the block is decoded (the HPACK table must follow it) but not kept.
      if (was_within) {
        // was_within is true only for the field that crosses the limit, so the call fails once per
        // block. The swap hands the fields kept so far to a temporary that is destroyed at once.
        Metadata().swap(conn.block_);
        if (auto call = conn.find(frame->hd.stream_id)) {
          call->fail(Status(Code::kResourceExhausted,
                            fmt::format("the reply's header block exceeds the limit of {} bytes",
                                        kMaxHeaderListSize)));
        }
      }
      return 0;
    }
    conn.block_.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                             std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& conn = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // From here usable() is false, so no new calls should come, while streams already open may
      // still finish.
      conn.going_away_ = true;
      conn.refuse_unsent();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_SETTINGS) {
      // An ACK only confirms our own SETTINGS and says nothing about the server's limits, so it
      // does not complete the handshake.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) conn.settings_received();
      return 0;
    }
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_DATA && end_stream) {
      if (auto call = conn.find(frame->hd.stream_id)) call->on_remote_end();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto call = conn.find(frame->hd.stream_id);
    // For a block over the limit on_header() has already failed the call and dropped the fields,
    // so there is nothing to deliver.
    if (!call || conn.block_size_ > kMaxHeaderListSize) return 0;
    Metadata& block = conn.block_;
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      for (const auto& [name, value] : block) {
        // An informational reply comes before the real one.
        if (name == ":status" && !value.empty() && value[0] == '1') return 0;
      }
      call->on_headers(std::move(block), end_stream);
    } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      call->on_trailers(std::move(block));
    }
    // The block may have been moved from, which leaves its content unspecified; clearing gives it
    // a known state again.
    block.clear();
    if (end_stream) call->on_remote_end();
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user_data) {
    auto call = self(user_data).find(stream_id);
    if (call) {
      // What a stream holds unread is bounded by its own window; the connection's window
      // returns at once so that calls whose readers lag never stall the connection.
      nghttp2_session_consume_connection(session, len);
      call->on_data(data, len);
    } else {
      // No call is left to report these bytes through consume(), so both the stream's and the
      // connection's window are returned here.
      nghttp2_session_consume(session, stream_id, len);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data) {
    auto& conn = self(user_data);
    auto it = conn.calls_.find(stream_id);
    if (it == conn.calls_.end()) return 0;
    // The entry goes before the call is told, so nothing the call does in reply can find the
    // closed stream in calls_. The local pointer keeps the call alive meanwhile.
    auto call = std::move(it->second);
    conn.calls_.erase(it);
    call->on_stream_close(error_code);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void*) {
    // The source is the raw pointer set in submit(); the entry in calls_ is what keeps the call
    // alive behind it.
    return static_cast<ClientCall*>(source->ptr)->read_body(buf, length, data_flags);
  }
};

// Exactly one of the two streams is in use: with `tls` given, it owns the connected socket and
// `socket` is an unopened placeholder.
ChannelConnection::ChannelConnection(Strand strand, std::shared_ptr<const Endpoint> endpoint,
                                     asio::ip::tcp::socket socket,
                                     std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls)
    : strand_(std::move(strand)),
      endpoint_(std::move(endpoint)),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      read_buf_(new uint8_t[kReadBufferSize]) {}

ChannelConnection::~ChannelConnection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// The two stream types share no base class, so `f` is a generic lambda compiled once for each.
template <class F>
void ChannelConnection::with_stream(F&& f) {
  if (tls_) {
    f(*tls_);
  } else {
    f(socket_);
  }
}

void ChannelConnection::open(Strand strand, std::shared_ptr<const Endpoint> endpoint,
                             std::function<void(Result)> done) {
  asio::co_spawn(
      strand,
      [strand, endpoint]() -> asio::awaitable<Result> {
        const auto& uri = endpoint->uri;
        auto where = uri.authority();
        std::error_code ec;
        // Errors of the awaited steps land in `ec` instead of being thrown, so it has to be
        // checked after each step before the next one overwrites it.
        auto redirect = asio::redirect_error(asio::use_awaitable, ec);
        asio::ip::tcp::resolver resolver(strand);
        auto addresses =
            co_await resolver.async_resolve(host_for_resolver(uri.host), std::to_string(uri.port),
                                            asio::ip::tcp::resolver::numeric_service, redirect);
        if (ec) co_return std::unexpected(fmt::format("dns error for {}: {}", where, ec.message()));
        asio::ip::tcp::socket socket(strand);
        co_await asio::async_connect(socket, addresses, redirect);
        if (ec) {
          co_return std::unexpected(fmt::format("error connecting to {}: {}", where, ec.message()));
        }
        // Turns off Nagle's algorithm, which could hold a small frame back until earlier data is
        // acknowledged.
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        watch_for_dead_peer(socket);

        std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls;
        if (uri.tls()) {
          // The asio context takes over one reference and releases it when it goes out of scope.
          // Without the extra one, that would free the context the endpoint still uses.
          SSL_CTX_up_ref(endpoint->tls_context.get());
          asio::ssl::context context(endpoint->tls_context.get());
          tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket),
                                                                           context);
          // The server name travels in the first handshake message, so it must be set before the
          // handshake starts.
          if (!tls::apply_server_name(tls->native_handle(), endpoint->server_name)) {
            co_return std::unexpected(std::string("invalid dns name"));
          }
          co_await tls->async_handshake(asio::ssl::stream_base::client, redirect);
          if (ec) {
            co_return std::unexpected(
                fmt::format("TLS handshake with {} failed: {}", where, ec.message()));
          }
          // A handshake can succeed without agreeing on a protocol, and the peer might then expect
          // HTTP/1.1.
          if (!tls::alpn_selected(tls->native_handle(), "h2")) {
            co_return std::unexpected(std::string("HTTP/2 was not negotiated."));
          }
          socket = asio::ip::tcp::socket(strand);
        }
        auto connection = std::make_shared<ChannelConnection>(strand, endpoint, std::move(socket),
                                                              std::move(tls));
        if (!connection->start()) {
          co_return std::unexpected(fmt::format("could not start HTTP/2 with {}", where));
        }
        co_return connection;
      },
      [done = std::move(done)](std::exception_ptr error, Result result) {
        // After an exception `result` is default-made, which counts as success with a null
        // pointer. It must become an error before the check below, or the null would be
        // dereferenced.
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
          }
        }
        if (!result) {
          done(std::move(result));
          return;
        }
        (*result)->await_settings(std::move(done));
      });
}

void ChannelConnection::await_settings(std::function<void(Result)> done) {
  // The read loop has been running since start(), so the SETTINGS or a failure may have come
  // before this call; then no later event would trigger `done`.
  if (settings_received_ || closed_) {
    done(closed_ ? Result(std::unexpected(fmt::format("HTTP/2 handshake with {} failed: {}",
                                                      endpoint_->uri.authority(), close_cause_)))
                 : Result(shared_from_this()));
    return;
  }
  on_settings_ = std::move(done);
  handshake_timer_ = std::make_unique<asio::steady_timer>(strand_, kHandshakeTimeout);
  // A weak reference, so that the pending timer does not keep an abandoned connection alive.
  handshake_timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    // Cancelling cannot recall a timer that has already expired and queued its handler, so the
    // flag is checked besides `ec`.
    if (ec || !self || self->settings_received_) return;
    // Taking `done` before close() lets the caller hear of the timeout; close() then finds no
    // handler and cannot answer a second time.
    if (auto done = std::exchange(self->on_settings_, nullptr)) {
      done(std::unexpected(
          fmt::format("HTTP/2 handshake with {} timed out", self->endpoint_->uri.authority())));
    }
    self->close("no SETTINGS from the server in time");
  });
}

void ChannelConnection::settings_received() {
  // A server may send SETTINGS again at any time; nghttp2 applies those itself, and only the first
  // completes the handshake.
  if (settings_received_) return;
  settings_received_ = true;
  if (handshake_timer_) handshake_timer_->cancel();
  if (auto done = std::exchange(on_settings_, nullptr)) done(shared_from_this());
}

std::shared_ptr<ChannelConnection> ChannelConnection::detached_for_test(
    Strand strand, std::shared_ptr<const Endpoint> endpoint) {
  asio::ip::tcp::socket socket(strand);
  auto connection =
      std::make_shared<ChannelConnection>(strand, std::move(endpoint), std::move(socket), nullptr);
  // Must be set before start(), which would otherwise begin reading from the unopened socket.
  connection->discard_output_ = true;
  if (!connection->start()) return nullptr;
  return connection;
}

bool ChannelConnection::receive_for_test(std::string_view bytes) {
  while (!bytes.empty()) {
    // Cut to the read buffer's size: 150000 bytes are handled as 65536, 65536 and 18928, with a
    // flush after each piece as in read_more().
    size_t n = std::min(bytes.size(), kReadBufferSize);
    std::memcpy(read_buf_.get(), bytes.data(), n);
    bytes.remove_prefix(n);
    if (!received({}, n)) return false;
    flush();
  }
  return !closed_;
}

// Needs an object already owned by a shared_ptr, because read_more() calls shared_from_this();
// that rules out doing this work in the constructor.
bool ChannelConnection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          &SessionCallbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &SessionCallbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &SessionCallbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &SessionCallbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         &SessionCallbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // nghttp2 now returns window space only for bytes reported as consumed. Each received byte must
  // be reported, in on_data_chunk_recv() or consume(), or the server runs out of window and stops
  // sending.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  // The session has copied what it needs from both objects, so they can go whether or not it was
  // created.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // The SETTINGS entry sets the window of streams only; the connection's own window, stream 0, has
  // to be raised separately. 16 MiB has room for 16 full stream windows of 1 MiB.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  // TLS data must pass through the encrypting stream, so only plain sockets are written directly.
  // If the mode cannot be set, writes go through async_write.
  if (!tls_) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    direct_write_ = !ec;
  }
  if (!discard_output_) read_more();
  // A write error here closes the connection, yet start() returns true; await_settings() then
  // finds closed_ set and reports the cause.
  flush();
  return true;
}

std::shared_ptr<ClientCall> ChannelConnection::find(int32_t stream_id) {
  auto it = calls_.find(stream_id);
  return it == calls_.end() ? nullptr : it->second;
}

// Call it only while usable(), as closed_ is not checked here.
std::optional<Status> ChannelConnection::submit(const std::shared_ptr<ClientCall>& call) {
  const auto& uri = endpoint_->uri;
  std::string_view scheme = uri.tls() ? "https" : "http";
  // HTTP/2 requires the fields starting with a colon to come before the others, so the call's own
  // metadata is appended last. nghttp2 copies the array but not the strings.
  std::vector<nghttp2_nv> headers = {
      header(":method", "POST"),
      header(":scheme", scheme),
      header(":path", call->path()),
      header(":authority", endpoint_->authority),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
      header("user-agent", "velmora-grpc/1.0"),
  };
  // The call holds its extra fields until the stream closes; nghttp2 refers to them.
  if (call->request_metadata) {
    for (const auto& [name, value] : *call->request_metadata) {
      headers.push_back(header(name, value));
    }
  }
  nghttp2_data_provider provider;
  provider.source.ptr = call.get();
  provider.read_callback = &SessionCallbacks::read_body;
  int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, nullptr);
  if (stream_id < 0) {
    return Status(Code::kUnavailable,
                  fmt::format("could not start the call: {}", nghttp2_strerror(stream_id)));
  }
  // The call must know its stream and be in calls_ before the flush, which may already ask for its
  // body or fail the connection and with it every call listed.
  call->attach(weak_from_this(), stream_id);
  calls_.emplace(stream_id, call);
  schedule_flush();
  return std::nullopt;
}

void ChannelConnection::reset_stream(int32_t stream_id, uint32_t error_code) {
  if (closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  schedule_flush();
}

void ChannelConnection::resume_data(int32_t stream_id) {
  if (closed_) return;
  // nghttp2 stops asking for a stream's body once the read callback defers; this makes it ask
  // again.
  nghttp2_session_resume_data(session_, stream_id);
  schedule_flush();
}

void ChannelConnection::consume(int32_t stream_id, size_t bytes) {
  if (closed_) return;
  // Covers the stream's window alone, since on_data_chunk_recv() has returned the connection's
  // share; counting it again would credit the same bytes twice.
  nghttp2_session_consume_stream(session_, stream_id, bytes);
  schedule_flush();
}

void ChannelConnection::hold_flush() {
  // A flag, not a count: holds do not nest, and the first release ends them all. It stops
  // schedule_flush() only; the read and write handlers still flush.
  held_ = true;
}

void ChannelConnection::release_flush() {
  held_ = false;
  schedule_flush();
}

void ChannelConnection::defer_flush() {
  // Further calls in the same turn find deferred_ set, so one callback sends for all of them.
  if (deferred_ || closed_) return;
  deferred_ = true;
  async::at_end_of_turn(strand_, [self = shared_from_this()] {
    self->deferred_ = false;
    self->flush();
  });
}

void ChannelConnection::schedule_flush() {
  if (closed_) return;
  // Inside nghttp2's callbacks the session may not send; the read handler flushes once the
  // received bytes are processed. While held, the holder flushes once at the end. Elsewhere send at
  // once: a write in progress makes this a no-op, and what queues up meanwhile goes out together
  // when it completes.
  if (receiving_ || held_ || deferred_) return;
  flush();
}

bool ChannelConnection::received(std::error_code ec, size_t n) {
  if (closed_) return false;
  if (ec) {
    // A peer that drops TCP without the TLS closing message shows up as stream_truncated, which
    // means the same to callers as a plain end of file.
    close(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
              ? std::string("the server closed the connection")
              : ec.message());
    return false;
  }
  // Callbacks run inside this call and may submit, reset or consume; the flag makes their
  // schedule_flush() return without re-entering the session.
  receiving_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, read_buf_.get(), n);
  receiving_ = false;
  if (rv < 0) {
    close(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(rv))));
    return false;
  }
  // A callback may have closed the connection even though nghttp2 reported no error.
  return !closed_;
}

void ChannelConnection::read_more() {
  with_stream([this](auto& stream) {
    // Only one read is pending at a time, because all reads share read_buf_. The handler's
    // reference keeps the connection alive until close() aborts the read.
    stream.async_read_some(asio::buffer(read_buf_.get(), kReadBufferSize),
                           [self = shared_from_this()](std::error_code ec, size_t n) {
                             // Callers answered by this read are resumed once per loop.
                             async::CompletionBatch batch;
                             if (!self->received(ec, n)) return;
                             // Sends the acknowledgements, window updates and requests queued
                             // during the read. This may close the connection, hence the check
                             // before reading again.
                             self->flush();
                             if (!self->closed_) self->read_more();
                           });
  });
}

void ChannelConnection::flush() {
  // While async_write runs it reads from write_buf_, so appending could move the bytes under it.
  if (writing_ || closed_) return;
  // A test connection drops its output but otherwise ends as a real one does.
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      close(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(n))));
      return;
    }
    if (n == 0) break;
    if (discard_output_) continue;
    // nghttp2's pointer is valid only until the next call into the session, so the bytes are
    // copied.
    write_buf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    // Gathers about 256 KiB per write; the last piece may go over. The rest stays in the session
    // until this part is written.
    if (write_buf_.size() >= kReadBufferSize * 4) break;
  }
  if (write_buf_.empty()) {
    // With nothing to send and neither direction wanted, the session is finished, for example
    // after a GOAWAY once the last stream has ended.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      close("the server closed the connection");
    }
    return;
  }
  if (direct_write_) {
    // Usually the socket takes it all at once; only a remainder waits for asio.
    std::error_code ec;
    size_t n = socket_.write_some(asio::buffer(write_buf_), ec);
    if (ec && !would_block(ec)) {
      close(ec.message());
      return;
    }
    // If the kernel took 60000 of 100000 bytes, 40000 stay for async_write below; when it would
    // block, all of them stay.
    write_buf_.erase(0, n);
    if (write_buf_.empty()) {
      flush();  // the session may hold more than one buffer's worth
      return;
    }
  }
  writing_ = true;
  with_stream([this](auto& stream) {
    asio::async_write(stream, asio::buffer(write_buf_),
                      [self = shared_from_this()](std::error_code ec, size_t) {
                        self->writing_ = false;
                        self->write_buf_.clear();
                        if (self->closed_) return;
                        if (ec) {
                          self->close(ec.message());
                          return;
                        }
                        self->flush();
                      });
  });
}

void ChannelConnection::refuse_unsent() {
  // A request still queued for a free stream (the server's limit on concurrent streams) will
  // never be sent after a GOAWAY, and nghttp2 drops it without a stream close, perhaps only
  // once the open streams have ended. Its call ends now, as a refused stream.
  std::vector<std::shared_ptr<ClientCall>> unsent;
  for (auto it = calls_.begin(); it != calls_.end();) {
    // submit() enters a call under an id that nghttp2 assigns before the stream exists, so an id
    // without a stream marks a request not yet sent.
    if (nghttp2_session_find_stream(session_, it->first) == nullptr) {
      unsent.push_back(std::move(it->second));
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  // Told only after the loop, since a call's reaction could change calls_ and invalidate the
  // iterator.
  for (auto& call : unsent) call->on_stream_close(NGHTTP2_REFUSED_STREAM);
}

void ChannelConnection::fail_all(const Status& status) {
  // The map is emptied first, so whatever a failing call sets off cannot disturb this loop.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) call->fail(status);
}

void ChannelConnection::close(const std::string& cause) {
  if (closed_) return;
  // Set before anything is notified, so that calls failing below get no-ops from reset_stream(),
  // consume() and a nested close(). The session stays until the destructor, as this may run inside
  // one of its callbacks.
  closed_ = true;
  // Kept for await_settings(), which may be called only after the connection has closed.
  close_cause_ = cause;
  std::error_code ignored;
  if (tls_) {
    tls_->lowest_layer().close(ignored);
  } else {
    socket_.close(ignored);
  }
  if (handshake_timer_) handshake_timer_->cancel();
  if (auto done = std::exchange(on_settings_, nullptr)) {
    done(std::unexpected(
        fmt::format("HTTP/2 handshake with {} failed: {}", endpoint_->uri.authority(), cause)));
  }
  fail_all(Status(Code::kUnavailable,
                  fmt::format("connection to {} lost: {}", endpoint_->uri.authority(), cause)));
}

}  // namespace velmora::grpc
