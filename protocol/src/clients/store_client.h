#pragma once
// StoreClient: the record store's operations that the server uses, one per method of
// velmora.store.v1.Store. A client is a thin, stateless wrapper over a copy of the shared
// store channel: make one where needed (`StoreClient client(channel);`), make calls one after
// another, drop it. Every failure comes back as a status:
// - the channel cannot connect: UNKNOWN "Service was not ready: " and the cause;
// - a unary reply without a message: INTERNAL "Missing response message.";
// - a status sent by the store (in the headers or the trailers): unchanged;
// - a reply message over 4,194,304 bytes: OUT_OF_RANGE; a bad frame or message: INTERNAL;
// - a lost connection: UNAVAILABLE; the caller's cancellation: CANCELLED.
// Nothing is retried, logged or sent as metadata.

#include <asio.hpp>
#include <expected>

#include "platform/grpc/channel.h"
#include "platform/grpc/client.h"
#include "platform/grpc/status.h"
#include "velmora/store/v1/account.vpb.h"
#include "velmora/store/v1/device.vpb.h"
#include "velmora/store/v1/device_config.vpb.h"
#include "velmora/store/v1/file_info.vpb.h"
#include "velmora/store/v1/metrics.vpb.h"
#include "velmora/store/v1/redfish.vpb.h"
#include "velmora/store/v1/relations.vpb.h"
#include "velmora/store/v1/store_service.vpb.h"

namespace velmora::store::v1 {

template <class T>
using StoreResult = asio::awaitable<std::expected<T, grpc::Status>>;

class StoreClient {
 public:
  explicit StoreClient(grpc::Channel channel) : channel_(std::move(channel)) {}
  StoreResult<CreateDeviceResponse> create_device(CreateDeviceRequest request);
  StoreResult<FindChassisResponse> find_chassis(FindChassisRequest request);
  StoreResult<FindDeviceResponse> find_device(FindDeviceRequest request);
  StoreResult<FindDeviceConfigResponse> find_device_config(FindDeviceConfigRequest request);
  StoreResult<FindFileInfoResponse> find_file_info(FindFileInfoRequest request);
  StoreResult<FindPlanResponse> find_plan(FindPlanRequest request);
  StoreResult<FindApiKeysResponse> find_api_keys(FindApiKeysRequest request);
  StoreResult<FindDevicesResponse> find_devices(FindDevicesRequest request);
  StoreResult<FindServiceInstancesResponse> find_service_instances(
      FindServiceInstancesRequest request);
  StoreResult<LocateDeviceResponse> locate_device(LocateDeviceRequest request);
  StoreResult<NoopResponse> noop(NoopRequest request);
  StoreResult<StoreMetricsResponse> store_metrics(StoreMetricsRequest request);

  // Server streaming: the stream once the store's reply has started (each item a chunk or the
  // status that ended it; nothing after the last chunk of a successful reply), or the status
  // the store answered with before its stream started. Dropping the stream ends the call.
  StoreResult<grpc::ServerStream<StreamDownloadedFileResponse>> stream_downloaded_file(
      StreamDownloadedFileRequest request);
  StoreResult<TrackActiveDeviceResponse> track_active_device(TrackActiveDeviceRequest request);
  StoreResult<UpdateDeviceResponse> update_device(UpdateDeviceRequest request);
  StoreResult<UpsertRedfishComputerSystemResponse> upsert_redfish_computer_system(
      UpsertRedfishComputerSystemRequest request);
  StoreResult<UpsertRedfishEthernetInterfacesResponse> upsert_redfish_ethernet_interfaces(
      UpsertRedfishEthernetInterfacesRequest request);

 private:
  grpc::Channel channel_;
};

}  // namespace velmora::store::v1
