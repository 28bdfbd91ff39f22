// The typed half of grpc-client-probe: "store <operation> <hex>" and "reconfig <operation>
// <hex>" call StoreClient / ReconfigClient with the request decoded from hex, and print the
// reply re-encoded ("ok <hex>"), the stream's items, or the status.

#include "tests/tools/client_probe_typed.h"

#include <functional>
#include <map>

#include "protocol/src/clients/reconfig_client.h"
#include "protocol/src/clients/store_client.h"

namespace velmora::probe {
namespace {

using Out = std::function<void(const std::string&)>;
using Runner = std::function<asio::awaitable<void>(const grpc::Channel&, std::string, Out)>;

template <class Message>
std::string encoded(const Message& message) {
  std::string bytes;
  message.encode(bytes);
  return bytes;
}

// Client, Request and Reply are deduced from the member pointer, so a table entry names just the
// method. The returned runner hides those types behind one signature, which lets calls with
// different messages share a map.
template <class Client, class Request, class Reply>
Runner unary(asio::awaitable<std::expected<Reply, grpc::Status>> (Client::*method)(Request)) {
  return
      [method](const grpc::Channel& channel, std::string bytes, Out out) -> asio::awaitable<void> {
        // Decoding comes before the client is built, so malformed bytes print "bad-request" and no
        // call is made.
        auto request = Request::decode(bytes);
        if (!request) {
          out("bad-request " + request.error().text());
          co_return;
        }
        // The client is a local of the coroutine, so it stays alive while the call is suspended.
        Client client(channel);
        auto reply = co_await (client.*method)(std::move(*request));
        out(reply ? "ok " + hex(encoded(*reply)) : status_line(reply.error()));
      };
}

// Same shape as unary(), but the first await yields a stream, which is then read to its end, one
// output line per item.
template <class Client, class Request, class Reply>
Runner streaming(asio::awaitable<std::expected<grpc::ServerStream<Reply>, grpc::Status>> (
    Client::*method)(Request)) {
  return
      [method](const grpc::Channel& channel, std::string bytes, Out out) -> asio::awaitable<void> {
        auto request = Request::decode(bytes);
        if (!request) {
          out("bad-request " + request.error().text());
          co_return;
        }
        Client client(channel);
        auto stream = co_await (client.*method)(std::move(*request));
        if (!stream) {
          out(status_line(stream.error()));
          co_return;
        }
        // Tells a refused call from one that fails later: a refusal prints the status alone, a
        // failure after opening prints "started", then the items received, then the status.
        out("started");
        for (;;) {
          // Two layers come back: an empty outer value is the normal end, and a filled one holds
          // either a message or an error. The outer layer must be tested first, since the next
          // check dereferences it.
          auto item = co_await stream->next();
          if (!item) {
            out("end");
            co_return;
          }
          if (!*item) {
            out(status_line(item->error()));
            co_return;
          }
          out("item " + hex(encoded(**item)));
        }
      };
}

const std::map<std::string, Runner>& runners() {
  using reconfig::v1::ReconfigClient;
  using store::v1::StoreClient;
  // Built once, on the first lookup, and kept for the life of the process. That lifetime matters:
  // each runner is a coroutine lambda whose captured method pointer lives in the closure stored
  // here, not in the coroutine frame. Keys are service, one space, operation, and must be unique,
  // as the map keeps one entry per key.
  static const std::map<std::string, Runner> table = {
      {"store create_device", unary(&StoreClient::create_device)},
      {"store find_chassis", unary(&StoreClient::find_chassis)},
      {"store find_device", unary(&StoreClient::find_device)},
      {"store find_device_config", unary(&StoreClient::find_device_config)},
      {"store find_file_info", unary(&StoreClient::find_file_info)},
      {"store find_plan", unary(&StoreClient::find_plan)},
      {"store find_api_keys", unary(&StoreClient::find_api_keys)},
      {"store find_devices", unary(&StoreClient::find_devices)},
      {"store find_service_instances", unary(&StoreClient::find_service_instances)},
      {"store locate_device", unary(&StoreClient::locate_device)},
      {"store noop", unary(&StoreClient::noop)},
      {"store store_metrics", unary(&StoreClient::store_metrics)},
      {"store stream_downloaded_file", streaming(&StoreClient::stream_downloaded_file)},
      {"store track_active_device", unary(&StoreClient::track_active_device)},
      {"store update_device", unary(&StoreClient::update_device)},
      {"store upsert_redfish_computer_system", unary(&StoreClient::upsert_redfish_computer_system)},
      {"store upsert_redfish_ethernet_interfaces",
       unary(&StoreClient::upsert_redfish_ethernet_interfaces)},
      {"reconfig noop", unary(&ReconfigClient::noop)},
      {"reconfig reconfigure_device", unary(&ReconfigClient::reconfigure_device)},
  };
  return table;
}

}  // namespace

asio::awaitable<bool> run_typed(const grpc::Channel& channel, const std::string& service,
                                const std::string& operation, const std::string& body_hex,
                                std::function<void(const std::string&)> out) {
  // An unknown name returns false before the hex is decoded and without printing, leaving the
  // report to the caller.
  auto it = runners().find(service + " " + operation);
  if (it == runners().end()) co_return false;
  std::string bytes = unhex(body_hex);
  // Awaited here, so the channel reference need only outlive this call. The true below means a
  // runner was found; a bad request or an error status also ends in true.
  co_await it->second(channel, std::move(bytes), std::move(out));
  co_return true;
}

}  // namespace velmora::probe
