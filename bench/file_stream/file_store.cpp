// bench-canned-store: the record store of the data-handler benchmark, on our own gRPC server,
// so that the store is never what limits the server under test. Every store call reads the
// request and answers fixed bytes: the lookups of StoreMetrics (one device in chassis A, whose
// parent is B, in a facility and owned by a team), a device configuration, an empty reply for
// StoreMetrics, and for StreamDownloadedFile <chunks> chunks of <chunk> bytes.
//
// Usage: bench-canned-store [threads] [chunk bytes] [chunks]; prints "listening on <port>".
// On SIGUSR1 it prints "served <calls>", the store calls it has answered so far. It also
// answers the reconfiguration service's Noop, which the server probes at start-up.

#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_common.h"
#include "platform/grpc/server.h"
#include "velmora/store/v1/device_config.vpb.h"
#include "velmora/store/v1/file_info.vpb.h"
#include "velmora/store/v1/relations.vpb.h"
#include "velmora/store/v1/store_service.vpb.h"

namespace {

namespace store = ::velmora::store::v1;
using ::velmora::grpc::ServerCall;
using ::velmora::grpc::Status;

bench::SpreadCounter served;

template <class T>
std::string bytes_of(const T& message) {
  return message.encode_to_string();
}

std::map<std::string, std::string, std::less<>> canned_replies() {
  std::map<std::string, std::string, std::less<>> replies;
  store::Device device;
  device.id = "dev-1";
  device.agent_id = "agent-1";
  device.name = "bench device";
  device.chassis_id = "A";
  store::FindDevicesResponse devices;
  devices.devices.push_back(device);
  replies["/velmora.store.v1.Store/FindDevices"] = bytes_of(devices);

  store::LocateDeviceResponse located;
  located.device = device;
  located.chassis.emplace().id = "A";
  located.chassis->name = "rack A";
  located.facility.emplace().id = "F";
  located.facility->name = "hall 1";
  located.team.emplace().id = "T";
  located.team->name = "operations";
  replies["/velmora.store.v1.Store/LocateDevice"] = bytes_of(located);

  // Every FindChassis is answered with chassis B, which has no parent; the one asked for A
  // first gets A with parent B (see serve()).
  store::FindChassisResponse chassis_b;
  chassis_b.chassis.emplace().id = "B";
  chassis_b.chassis->name = "row B";
  replies["/velmora.store.v1.Store/FindChassis#B"] = bytes_of(chassis_b);
  store::FindChassisResponse chassis_a;
  chassis_a.chassis.emplace().id = "A";
  chassis_a.chassis->name = "rack A";
  chassis_a.chassis->parent_chassis_id = "B";
  replies["/velmora.store.v1.Store/FindChassis#A"] = bytes_of(chassis_a);

  store::FindDeviceConfigResponse config;
  auto& c = config.device_config.emplace();
  c.id = "cfg-1";
  c.agent_id = "agent-1";
  c.chassis_id = "A";
  c.tags = {"bench", "rack-a"};
  for (int i = 0; i < 8; ++i) {
    c.file_ids.push_back("file-" + std::to_string(i));
    auto& info = c.file_infos.emplace_back();
    info.id = "file-" + std::to_string(i);
    info.size = 4096 * i;
    info.filename = "f" + std::to_string(i) + ".bin";
    auto& subscription = c.subscriptions.emplace_back();
    subscription.id = "s" + std::to_string(i);
    subscription.metric_family_regex = "^node_" + std::to_string(i);
    subscription.capture_interval_ms = 60000;
  }
  config.hash_md5 = std::string(16, '\0');
  replies["/velmora.store.v1.Store/FindDeviceConfig"] = bytes_of(config);
  replies["/velmora.store.v1.Store/StoreMetrics"] = "";
  replies["/velmora.store.v1.Store/Noop"] = "";
  return replies;
}

class CannedStore final : public ::velmora::grpc::Service {
 public:
  CannedStore(std::string chunk, long chunks)
      : replies_(canned_replies()), chunk_(std::move(chunk)), chunks_(chunks) {}

  std::string_view name() const override { return "velmora.store.v1.Store"; }

  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    // Named first: g++ 12 destroys a lambda built inside a co_await expression twice.
    auto keep = [](std::string_view bytes) -> std::expected<std::string, Status> {
      return std::string(bytes);
    };
    auto read = co_await ::velmora::grpc::read_unary<std::string>(*call, keep);
    if (!read) {
      call->finish(read.error());
      co_return;
    }
    std::string path(call->route_path());
    if (path == "/velmora.store.v1.Store/StreamDownloadedFile") {
      call->send_headers();
      for (long i = 0; i < chunks_; ++i) {
        if (!co_await call->send_message(chunk_)) co_return;
      }
      served.add();
      call->finish(Status());
      co_return;
    }
    if (path == "/velmora.store.v1.Store/FindChassis") {
      // The request's id is its first field: A is asked first, then B.
      path += read->find('A') != std::string::npos ? "#A" : "#B";
    }
    auto reply = replies_.find(path);
    if (reply == replies_.end()) {
      call->finish(Status(::velmora::grpc::Code::kUnimplemented, "not canned: " + path));
      co_return;
    }
    call->send_headers();
    call->queue_message(reply->second);
    served.add();
    call->finish(Status());
  }

 private:
  std::map<std::string, std::string, std::less<>> replies_;
  std::string chunk_;
  long chunks_;
};

// The reconfiguration service's Noop, which start-up probes; the same port serves both.
class ReconfigNoop final : public ::velmora::grpc::Service {
 public:
  std::string_view name() const override { return "velmora.reconfig.v1.Reconfig"; }
  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    call->send_headers();
    call->queue_message("");
    call->finish(Status());
    co_return;
  }
};

}  // namespace

int main(int argc, char** argv) {
  velmora::grpc::Server* running = nullptr;
  bench::on_signals(
      [&] {
        if (running) running->stop();
      },
      [] {
        std::printf("served %llu\n", static_cast<unsigned long long>(served.total()));
        std::fflush(stdout);
      });
  velmora::grpc::ServerOptions options;
  options.threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2;
  std::size_t chunk_bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64 * 1024;
  long chunks = argc > 3 ? std::atol(argv[3]) : 4096;
  store::StreamDownloadedFileResponse chunk;
  chunk.chunk = std::string(chunk_bytes, 'v');
  velmora::grpc::Server server(options);
  server.add_service(std::make_shared<CannedStore>(chunk.encode_to_string(), chunks));
  server.add_service(std::make_shared<ReconfigNoop>());
  auto bound = server.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!bound) {
    std::fprintf(stderr, "Error: %s\n", bound.error().message().c_str());
    return 1;
  }
  running = &server;
  std::printf("listening on %u\n", bound->port());
  std::fflush(stdout);
  auto ended = server.serve();
  return ended ? 0 : 1;
}
