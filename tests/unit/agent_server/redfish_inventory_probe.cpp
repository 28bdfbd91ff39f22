// redfish-inventory-probe: runs one Redfish inventory handler against a store, so that the
// functional tests can drive the handlers that no unary call reaches (the tunnel's) against
// the fake store and read its journal.
//
//   redfish-inventory-probe <store url> computer-system <agent id>      < RedfishComputerSystem
//   redfish-inventory-probe <store url> ethernet-interfaces <agent id>
//                                            < GetRedfishEthernetInterfacesResponse
//
// Standard input holds the agent message's binary encoding. Prints "ok", "status <code>
// <message>" or "error <text>" (bad arguments, input or connection) on standard output; the
// handlers' log records go to standard error at trace level, without timestamps.

#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_server/src/v2/handle_latest_redfish_computer_system.h"
#include "agent_server/src/v2/handle_latest_redfish_ethernet_interfaces.h"
#include "platform/grpc/channel.h"
#include "platform/grpc/channel_endpoint.h"
#include "platform/log/logger.h"
#include "platform/tls/client_tls.h"
#include "velmora/agent/v2/commands.vpb.h"

namespace {

namespace v2 = velmora_agent_server::v2;
namespace agentpb = velmora::agent::v2;
using velmora::grpc::Channel;
using velmora::grpc::Status;

using Outcome = std::expected<void, Status>;

asio::awaitable<std::string> run(std::string url, std::string mode, std::string agent_id,
                                 std::string input) {
  auto endpoint = velmora::grpc::Endpoint::from_uri(url, velmora::tls::ClientSettings{});
  if (!endpoint) co_return "error " + endpoint.error();
  auto executor = co_await asio::this_coro::executor;
  auto channel = co_await Channel::connect(executor, std::move(*endpoint));
  if (!channel) co_return "error " + channel.error();

  Outcome outcome;
  if (mode == "computer-system") {
    auto system = agentpb::RedfishComputerSystem::decode(input);
    if (!system) co_return "error " + system.error().text();
    outcome = co_await v2::handle_latest_redfish_computer_system::handle(*channel, agent_id,
                                                                         std::move(*system));
  } else if (mode == "ethernet-interfaces") {
    auto response = agentpb::GetRedfishEthernetInterfacesResponse::decode(input);
    if (!response) co_return "error " + response.error().text();
    outcome = co_await v2::handle_latest_redfish_ethernet_interfaces::handle(
        *channel, agent_id, std::move(response->interfaces));
  } else {
    co_return "error unknown mode " + mode;
  }
  if (!outcome) {
    co_return "status " + std::to_string(static_cast<int>(outcome.error().code)) + " " +
        outcome.error().message;
  }
  co_return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <store url> <mode> <agent id>\n", argv[0]);
    return 2;
  }
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  velmora::log::install(std::make_unique<velmora::log::Logger>(
      velmora::log::Filter("velmora_agent_server", velmora::log::Level::kTrace),
      velmora::log::Logger::Options{.timestamps = false}));

  asio::io_context loop;
  std::optional<std::string> line;
  asio::co_spawn(loop, run(argv[1], argv[2], argv[3], std::move(input)),
                 [&](std::exception_ptr error, std::string result) {
                   if (error) std::rethrow_exception(error);
                   line = std::move(result);
                 });
  // The channel keeps the loop busy while it lives; stop once the answer is known.
  while (!line && loop.run_one() > 0) {
  }
  std::printf("%s\n", line.value_or("error no answer").c_str());
  std::fflush(stdout);
  loop.stop();
  return 0;
}
