#pragma once
// Raw HTTP/2 bytes as a backend might send them, fed in reads of data-chosen sizes into one
// client connection with unary and server-streaming calls in flight. The callers wait for
// their results as the channel's waits do (a waiter on the call), read their messages as
// they come, some give up midway, and the connection is closed at the end; then every call
// must have ended and every wait must have been answered. Shared by the libFuzzer target
// (grpc_client_fuzz.cpp) and its replay unit test.
//
// Input: four control bytes, then the server's bytes (stream ids 1, 3, 5, ... in call order).
//   [0] bits 0-5: call i is server-streaming; bits 6-7: calls 4 and 5 start after that many
//       reads (0: with the others)
//   [1] bits 0-5: call i is cancelled; bit 6: streams take one message per read; bit 7: the
//       connection is closed early, with the cancellations
//   [2] bits 0-3: the read after which the cancellations happen (0: none); bit 4: the streaming
//       calls send requests larger than the initial window
//   [3] 0: everything in one read; otherwise reads of 1 to 2^(1 + bits 0-2) bytes, their
//       lengths drawn from a generator seeded by the byte
// Compiled with VELMORA_CLIENT_FUZZ_TRACE, a run prints how each call ended.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "platform/grpc/channel_connection.h"
#include "platform/grpc/client_call.h"
#include "platform/grpc/framing.h"

namespace velmora::grpc::fuzz {

// What the callers saw, summed over runs (the replay test checks the seeds reach this far).
struct ClientFuzzStats {
  size_t unary_ok_with_message = 0;
  size_t stream_messages = 0;
  size_t stream_errors = 0;
  size_t statuses_with_message = 0;
  size_t statuses_with_details = 0;
};
inline ClientFuzzStats client_fuzz_stats;

[[noreturn]] inline void client_fuzz_broken() {
  __builtin_trap();
}

// One caller of one call, waiting as Channel::unary, Channel::server_streaming and
// RawStream::next do.
struct ClientFuzzCaller {
  std::shared_ptr<ClientCall> call;
  bool submitted = false;
  bool started = false;  // streaming: the headers came; messages may be read
  bool ended = false;    // the caller has its result (unary) or the stream's end
  bool dropped = false;  // the caller gave up
  size_t sink = 0;       // keeps the reads from being optimised away

  bool streaming() const { return call->kind() == ClientCall::Kind::kServerStreaming; }

  void look_at(const Status& status) {
    sink += status.message.size() + status.details.size() + status.metadata.size();
    for (const auto& [name, value] : status.metadata) sink += name.size() + value.size();
    if (!status.message.empty()) ++client_fuzz_stats.statuses_with_message;
    if (!status.details.empty()) ++client_fuzz_stats.statuses_with_details;
  }

  // The wait that starts the call.
  void arm_start() {
    auto c = call;
    if (!streaming()) {
      call->waiter = [this, c] {
        if (!c->finished()) return false;
        size_t messages = c->messages().size();
        for (const auto& message : c->messages()) sink += message.size();
        for (const auto& [name, value] : c->headers()) sink += name.size() + value.size();
        c->messages().clear();
        const Status& end = c->final_status();
        look_at(end);
        if (end.ok()) {
          for (const auto& [name, value] : c->trailers()) sink += name.size() + value.size();
          if (messages > 0) ++client_fuzz_stats.unary_ok_with_message;
        }
        ended = true;
        return true;
      };
      return;
    }
    call->waiter = [this, c] {
      if (c->finished() && (c->trailers_only() || !c->headers_received())) {
        look_at(c->final_status());
        ended = true;
        return true;
      }
      if (!c->headers_received()) return false;
      for (const auto& [name, value] : c->headers()) sink += name.size() + value.size();
      started = true;
      return true;
    };
  }

  // One RawStream::next(): true when it was answered at once.
  bool read_next() {
    auto c = call;
    call->waiter = [this, c] {
      if (auto message = c->pop_message()) {
        sink += message->size();
        ++client_fuzz_stats.stream_messages;
        return true;
      }
      if (!c->finished()) return false;
      if (!c->final_status().ok() && !c->error_delivered) {
        c->error_delivered = true;
        look_at(c->final_status());
        ++client_fuzz_stats.stream_errors;
      } else {
        ended = true;
      }
      return true;
    };
    call->notify();
    return !call->waiter;
  }

  // A reply's header blocks are kept only up to the connection's limit on a header list
  // (name, value and 32 bytes per field), however few bytes HPACK spent on them.
  void check_kept_headers() const {
    for (const Metadata* block : {&call->headers(), &call->trailers()}) {
      size_t size = 0;
      for (const auto& [name, value] : *block) size += name.size() + value.size() + 32;
      if (size > 16384) client_fuzz_broken();
    }
  }

  // A streaming caller that is not waiting reads up to `limit` messages (0: all there are).
  void read_stream(size_t limit) {
    if (!streaming() || !started || ended || dropped || call->waiter) return;
    for (size_t n = 0; (limit == 0 || n < limit) && !ended; ++n) {
      if (!read_next()) return;  // left waiting: a later read answers it
    }
  }
};

// One run over `data`.
inline void run_client_fuzz_input(const uint8_t* data, size_t size) {
  constexpr size_t kCalls = 6;
  uint8_t control[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && i < size; ++i) control[i] = data[i];
  std::string_view input;
  if (size > 4) input = std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4);
  const unsigned late_after = control[0] >> 6;
  const bool slow_readers = (control[1] & 0x40) != 0;
  const bool close_early = (control[1] & 0x80) != 0;
  const unsigned cancel_after = control[2] & 0x0f;
  const bool large_requests = (control[2] & 0x10) != 0;

  asio::io_context io(1);
  auto strand = asio::make_strand(io.get_executor());
  static const auto endpoint = [] {
    auto e = std::make_shared<Endpoint>();
    e->uri = *parse_channel_uri("http://store:50051");
    e->authority = e->uri.authority();
    return std::shared_ptr<const Endpoint>(std::move(e));
  }();
  auto connection = ChannelConnection::detached_for_test(strand, endpoint);
  if (!connection) client_fuzz_broken();

  std::array<ClientFuzzCaller, kCalls> callers;
  for (size_t i = 0; i < kCalls; ++i) {
    bool streaming = (control[0] >> i) & 1;
    std::string message(streaming && large_requests ? 100000 : 3 + i, char('a' + i));
    std::string body(kFramePrefixSize, '\0');
    write_frame_prefix(body.data(), static_cast<uint32_t>(message.size()));
    body += message;
    callers[i].call = std::make_shared<ClientCall>(
        streaming ? ClientCall::Kind::kServerStreaming : ClientCall::Kind::kUnary,
        streaming ? "/s.Store/Stream" : "/s.Store/Get", std::move(body));
  }
  // As the channel starts calls: the caller waits first, the requests leave in one write, and
  // a connection told to go away takes no new call.
  auto submit = [&](size_t from, size_t to) {
    if (!connection->usable()) return;
    connection->hold_flush();
    for (size_t i = from; i < to; ++i) {
      callers[i].submitted = true;
      callers[i].arm_start();
      if (auto status = connection->submit(callers[i].call)) callers[i].call->fail(*status);
    }
    connection->release_flush();
  };
  submit(0, late_after == 0 ? kCalls : 4);

  // Read lengths from a small xorshift generator, so a mutation of the control byte moves
  // every split point.
  uint32_t random = 0x9e3779b9u ^ control[3];
  const size_t max_read = size_t{1} << (1 + (control[3] & 7));
  auto next_length = [&] {
    if (control[3] == 0) return input.size();
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    return 1 + random % max_read;
  };

  unsigned reads = 0;
  bool open = true;
  while (open && !input.empty()) {
    size_t n = std::min(input.size(), next_length());
    open = connection->receive_for_test(input.substr(0, n));
    input.remove_prefix(n);
    ++reads;
    for (auto& caller : callers) {
      caller.check_kept_headers();
      caller.read_stream(slow_readers ? 1 : 0);
    }
    if (reads == cancel_after) {
      for (size_t i = 0; i < kCalls; ++i) {
        if (!callers[i].submitted || !((control[1] >> i) & 1)) continue;
        bool was_finished = callers[i].call->finished();
        callers[i].dropped = true;
        callers[i].call->cancel();
        if (!was_finished && callers[i].call->final_status().code != Code::kCancelled) {
          client_fuzz_broken();
        }
      }
      if (close_early) connection->close("the test closed it");
    }
    if (late_after != 0 && reads == late_after) submit(4, kCalls);
  }
  for (auto& caller : callers) caller.read_stream(0);

  connection->close("the input ended");
  io.restart();
  io.poll();
  // Every call has ended now, and every caller that still waited was answered.
  for (auto& caller : callers) {
    if (!caller.submitted) continue;
    if (!caller.call->finished()) client_fuzz_broken();
    if (!caller.dropped && caller.started && !caller.ended) {
      const size_t most = caller.call->messages().size() + 2;  // the messages, a status, the end
      for (size_t reads_left = most; !caller.ended; --reads_left) {
        if (reads_left == 0 || !caller.read_next()) {
          client_fuzz_broken();
        }
      }
    }
    if (!caller.dropped && !caller.ended && !caller.started) client_fuzz_broken();
    if (caller.call->waiter) client_fuzz_broken();
#ifdef VELMORA_CLIENT_FUZZ_TRACE
    const Status& end = caller.call->final_status();
    std::fprintf(stderr, "call %zu %s: %s \"%s\"%s\n", size_t(&caller - callers.data()),
                 caller.streaming() ? "stream" : "unary", std::string(code_name(end.code)).c_str(),
                 end.message.c_str(), end.details.empty() ? "" : " with details");
#endif
  }
  connection.reset();
  io.restart();
  io.poll();
}

}  // namespace velmora::grpc::fuzz
