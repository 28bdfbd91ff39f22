/*
 * Answers store and reconfiguration calls in-process from a table that maps a full gRPC method
 * path to a handler. canned_reply looks up the path and passes the encoded request to its handler,
 * which returns encoded reply bytes or a Status. Handlers either repeat bytes encoded once when
 * the table is built, or decode the request and build a reply from it. No record is kept between
 * calls: the one thing that changes is the counter behind new device ids.
 */
#include "canned_store.h"

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>

#include "protocol/src/clients/store_client.h"
#include "velmora/reconfig/v1/reconfig.vpb.h"
#include "velmora/store/v1/store_service.vpb.h"

namespace bench::handlers {

namespace {

namespace store = ::velmora::store::v1;
namespace reconfig = ::velmora::reconfig::v1;
using ::velmora::grpc::Code;
using ::velmora::grpc::Status;
using Reply = std::expected<std::string, Status>;
using Handler = std::function<Reply(std::string_view)>;

// Wraps a typed function as a byte-level Handler. Request cannot be deduced from the argument, so
// callers name it; Fn must return a message that has encode_to_string.
template <class Request, class Fn>
Handler decoding(Fn fn) {
  return [fn](std::string_view bytes) -> Reply {
    auto request = Request::decode(bytes);
    if (!request) return std::unexpected(Status(Code::kInternal, "bad request"));
    return fn(*request).encode_to_string();
  };
}

// Encodes the response here, once, so each call costs only a string copy. Changing the message
// after passing it in has no effect on the reply.
template <class Response>
Handler fixed(Response response) {
  return [encoded = response.encode_to_string()](std::string_view) -> Reply { return encoded; };
}

store::Device known_device(std::string id) {
  store::Device device;
  device.id = std::move(id);
  device.agent_id = std::string(kFoundAgentId);
  device.name = "bench-host";
  device.last_hostname = "bench-host";
  device.mac_addrs = {"02:00:00:00:00:01"};
  device.owner.set_owner_account_id(std::string(kAccount));
  device.created_by_account_id = std::string(kAccount);
  device.config_id = "bench-config";
  return device;
}

std::atomic<unsigned long long> created{0};

// Built on the first call; initialization of a function-local static is thread-safe, and the map
// is const afterwards, so concurrent lookups need no lock. The string_view keys do not own their
// text, so they must stay string literals or other storage that outlives the map.
const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> handlers = [] {
    std::unordered_map<std::string_view, Handler> t;
    t["/velmora.store.v1.Store/Noop"] = fixed(store::NoopResponse{});
    t["/velmora.reconfig.v1.Reconfig/Noop"] = fixed(reconfig::NoopResponse{});

    store::FindApiKeysResponse keys;
    auto& key = keys.api_keys.emplace_back();
    key.id = "bench-key-id";
    key.private_key = std::string(kApiKey);
    key.created_by_account_id = std::string(kAccount);
    t["/velmora.store.v1.Store/FindApiKeys"] = fixed(keys);

    // By agent id: the known device for kFoundAgentId. By owner (the quota's count): three
    // ids. By MAC address or another agent id: nothing, so Startup registers a new device.
    t["/velmora.store.v1.Store/FindDevices"] =
        decoding<store::FindDevicesRequest>([](const store::FindDevicesRequest& request) {
          store::FindDevicesResponse reply;
          if (!request.filter) return reply;
          // The agent id is tested first, so a filter carrying both kFoundAgentId and an owner
          // gets the one known device, not the three ids.
          if (request.filter->agent_id == kFoundAgentId) {
            reply.devices.push_back(known_device("bench-device"));
          } else if (request.filter->owner_account_id) {
            for (const char* id : {"d1", "d2", "d3"}) reply.devices.emplace_back().id = id;
          }
          return reply;
        });

    store::FindServiceInstancesResponse instances;
    auto& instance = instances.service_instances.emplace_back();
    instance.id = "bench-instance";
    instance.plan_id = "bench-plan";
    t["/velmora.store.v1.Store/FindServiceInstances"] = fixed(instances);

    store::FindPlanResponse plan;
    plan.plan.emplace().id = "bench-plan";
    // The limit is far above the three ids FindDevices lists for an owner.
    plan.plan->metadata_json = R"({"maxDevices":1000000})";
    t["/velmora.store.v1.Store/FindPlan"] = fixed(plan);

    // The stored record with a fresh id and without a configuration: Startup then asks for
    // one to be built and re-reads the device.
    t["/velmora.store.v1.Store/CreateDevice"] =
        decoding<store::CreateDeviceRequest>([](const store::CreateDeviceRequest& request) {
          store::CreateDeviceResponse reply;
          reply.device = request.device.value_or(store::Device{});
          // fetch_add returns the value before the increment, so ids run bench-new-0, bench-new-1
          // and so on, without duplicates across threads. A request with no device still gets an
          // otherwise empty one with an id.
          reply.device->id = "bench-new-" + std::to_string(created.fetch_add(1));
          return reply;
        });

    reconfig::ReconfigureDeviceResponse reconfigured;
    reconfigured.device_was_reconfigured = true;
    // Same id as known_device's config_id and the FindDeviceConfig reply; change all three
    // together.
    reconfigured.device_config_id = "bench-config";
    t["/velmora.reconfig.v1.Reconfig/ReconfigureDevice"] = fixed(reconfigured);

    t["/velmora.store.v1.Store/FindDevice"] =
        decoding<store::FindDeviceRequest>([](const store::FindDeviceRequest& request) {
          store::FindDeviceResponse reply;
          // Echoes whatever id is asked for, so bench-new-0 is found although nothing was stored.
          // The other fields are the known device's, not those sent to CreateDevice.
          reply.device = known_device(request.id);
          return reply;
        });

    store::FindDeviceConfigResponse config;
    config.device_config.emplace().id = "bench-config";
    t["/velmora.store.v1.Store/FindDeviceConfig"] = fixed(config);

    t["/velmora.store.v1.Store/TrackActiveDevice"] = fixed(store::TrackActiveDeviceResponse{});
    return t;
  }();
  return handlers;
}

}  // namespace

std::expected<std::string, Status> canned_reply(std::string_view path, std::string_view request) {
  const auto& handlers = table();
  auto it = handlers.find(path);
  if (it == handlers.end()) return std::unexpected(Status(Code::kUnimplemented, "no canned reply"));
  return it->second(request);
}

}  // namespace bench::handlers
