// grpc-client-probe: drives the client channel from a test script. It opens one channel to
// the URL given as its argument, then reads one command per line on standard input and
// answers with lines on standard output:
//   unary <path> <hex>                 -> "ok <hex>" | "status <code> <message>"
//   stream <path> <hex> [<take>]       -> "started" then "item <hex>"..., then "status <code>
//                                         <message>" or "end"; with <take>, the stream is
//                                         dropped after that many items ("dropped")
//   concurrent <n> <path> <hex>        -> n unary calls at once: "concurrent ok=<k> failed=<j>"
//   hold <n> <path> <hex>              -> n streams started and kept open unread: "held <k>"
//                                         (k of them started); "release" drops them all
//   cancel <ms> <path> <hex>           -> a unary call abandoned after <ms>: its result line
//   store|reconfig <operation> <hex>   -> the typed client's operation (client_probe_typed.cpp)
// Options: --lazy (no connection until the first call), --endpoint-only (only "endpoint ok"
// or "endpoint-error <text>"). Without --lazy the first line is "connected" or
// "connect-error <text>". Reply messages are taken as raw bytes: a reply "decodes" unless its
// first byte is 0xff, which stands in for a message that fails to decode.

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/grpc/channel.h"
#include "platform/grpc/client.h"
#include "tests/tools/client_probe_typed.h"

namespace velmora::probe {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  if (text == "-") return out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string status_line(const grpc::Status& status) {
  return "status " + std::to_string(static_cast<int>(status.code)) + " " + status.message;
}

}  // namespace velmora::probe

namespace {

using velmora::grpc::Channel;
using velmora::grpc::Status;
using namespace asio::experimental::awaitable_operators;
using velmora::probe::hex;
using velmora::probe::status_line;
using velmora::probe::unhex;

struct RawError {
  std::string text() const { return "failed to decode Protobuf message: probe refuses 0xff"; }
};

struct RawMessage {
  std::string bytes;
  size_t encoded_len() const { return bytes.size(); }
  void encode(std::string& out) const { out += bytes; }
  static std::expected<RawMessage, RawError> decode(std::string_view data) {
    if (!data.empty() && static_cast<unsigned char>(data[0]) == 0xff) {
      return std::unexpected(RawError{});
    }
    return RawMessage{std::string(data)};
  }
};

// Streams opened by "hold", read by nobody until "release" drops them.
std::vector<velmora::grpc::ServerStream<RawMessage>> held_streams;

std::string unary_line(const std::expected<RawMessage, Status>& reply) {
  if (reply) return "ok " + hex(reply->bytes);
  return status_line(reply.error());
}

asio::awaitable<void> run_command(Channel& channel, std::string line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  auto out = [](const std::string& text) {
    std::printf("%s\n", text.c_str()), std::fflush(stdout);
  };
  if (command == "unary") {
    std::string path, body;
    in >> path >> body;
    RawMessage request{unhex(body)};
    auto reply = co_await velmora::grpc::unary_call<RawMessage>(channel, path, request);
    out(unary_line(reply));
  } else if (command == "stream") {
    std::string path, body;
    long take = -1;
    in >> path >> body >> take;
    RawMessage request{unhex(body)};
    auto stream = co_await velmora::grpc::server_streaming_call<RawMessage>(channel, path, request);
    if (!stream) {
      out(status_line(stream.error()));
      co_return;
    }
    out("started");
    long taken = 0;
    for (;;) {
      if (take >= 0 && taken == take) {
        out("dropped");
        co_return;
      }
      auto item = co_await stream->next();
      if (!item) {
        out("end");
        co_return;
      }
      if (!*item) {
        out(status_line(item->error()));
        co_return;
      }
      out("item " + hex((*item)->bytes));
      ++taken;
    }
  } else if (command == "concurrent") {
    int n = 0;
    std::string path, body;
    in >> n >> path >> body;
    auto ex = co_await asio::this_coro::executor;
    struct Tally {
      int pending = 0, ok = 0, failed = 0;
      std::string first_failure;
      asio::steady_timer done;
    };
    auto tally = std::make_shared<Tally>(Tally{n, 0, 0, {}, asio::steady_timer(ex)});
    tally->done.expires_at(asio::steady_timer::time_point::max());
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          ex,
          [&channel, path, body, tally]() -> asio::awaitable<void> {
            RawMessage request{unhex(body)};
            auto reply = co_await velmora::grpc::unary_call<RawMessage>(channel, path, request);
            if (reply) {
              ++tally->ok;
            } else if (tally->failed++ == 0) {
              tally->first_failure = status_line(reply.error());
            }
            if (--tally->pending == 0) tally->done.cancel();
          },
          asio::detached);
    }
    if (n > 0) {
      std::error_code ec;
      co_await tally->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    out("concurrent ok=" + std::to_string(tally->ok) + " failed=" + std::to_string(tally->failed) +
        (tally->failed ? " first=" + tally->first_failure : ""));
  } else if (command == "hold") {
    int n = 0;
    std::string path, body;
    in >> n >> path >> body;
    int started = 0;
    for (int i = 0; i < n; ++i) {
      RawMessage request{unhex(body)};
      auto stream =
          co_await velmora::grpc::server_streaming_call<RawMessage>(channel, path, request);
      if (!stream) continue;
      held_streams.push_back(std::move(*stream));
      ++started;
    }
    out("held " + std::to_string(started));
  } else if (command == "release") {
    out("released " + std::to_string(held_streams.size()));
    held_streams.clear();
  } else if (command == "cancel") {
    int ms = 0;
    std::string path, body;
    in >> ms >> path >> body;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    RawMessage request{unhex(body)};
    auto call = velmora::grpc::unary_call<RawMessage>(channel, path, request);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto result = co_await (std::move(call) || std::move(wait));
    if (result.index() == 0) {
      out(unary_line(std::get<0>(result)));
    } else {
      out("cancelled");
    }
  } else if (command == "store" || command == "reconfig") {
    std::string operation, body;
    in >> operation >> body;
#ifdef VELMORA_PROBE_TYPED
    std::function<void(const std::string&)> print = out;
    bool known = co_await velmora::probe::run_typed(channel, command, operation, body, print);
    if (!known) out("unknown command");
#else
    out("unknown command");
#endif
  } else {
    out("unknown command");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool lazy = false, endpoint_only = false;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--lazy") {
      lazy = true;
    } else if (arg == "--endpoint-only") {
      endpoint_only = true;
    } else {
      url = arg;
    }
  }
  auto endpoint = velmora::grpc::Endpoint::from_uri(url, velmora::tls::ClientSettings{});
  if (!endpoint) {
    std::printf("endpoint-error %s\n", endpoint.error().c_str());
    return 0;
  }
  if (endpoint_only) {
    std::printf("endpoint ok\n");
    return 0;
  }

  // The channel lives on one loop; the commands run on another, as handlers would.
  asio::io_context channel_loop, call_loop;
  auto channel_work = asio::make_work_guard(channel_loop);
  auto call_work = asio::make_work_guard(call_loop);
  std::thread channel_thread([&] { channel_loop.run(); });
  std::thread call_thread([&] { call_loop.run(); });

  std::optional<Channel> channel;
  if (lazy) {
    channel = Channel::lazy(channel_loop.get_executor(), std::move(*endpoint));
  } else {
    auto error = asio::co_spawn(
                     call_loop,
                     [&]() -> asio::awaitable<std::string> {
                       auto connected =
                           co_await Channel::connect(channel_loop.get_executor(), *endpoint);
                       if (!connected) co_return connected.error();
                       channel = std::move(*connected);
                       co_return std::string();
                     },
                     asio::use_future)
                     .get();
    if (!channel) {
      std::printf("connect-error %s\n", error.c_str());
    } else {
      std::printf("connected\n");
    }
    std::fflush(stdout);
  }
  if (channel) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      asio::co_spawn(call_loop, run_command(*channel, line), asio::use_future).get();
    }
  }
  // The held streams' calls belong to the channel's loop: drop them while it still runs.
  held_streams.clear();
  channel.reset();
  channel_work.reset();
  call_work.reset();
  call_thread.join();
  // Let the dropped channel close its connection, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  channel_loop.stop();
  channel_thread.join();
  return 0;
}
