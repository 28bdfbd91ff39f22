/*
 * Forwards each store operation to the gRPC client layer as a coroutine: the method supplies the
 * channel, the full method path and the reply type, then waits for the result. All but the file
 * download are unary calls with one reply. The methods share only channel_, which they reach
 * through this, so the client must stay alive until the awaited call has finished.
 */
#include "protocol/src/clients/store_client.h"

namespace velmora::store::v1 {

// The request is a by-value parameter here and in the other methods, so it lives in the coroutine
// frame while the call is suspended. A reference parameter could dangle if the caller passed a
// temporary and awaited later.
StoreResult<CreateDeviceResponse> StoreClient::create_device(CreateDeviceRequest request) {
  co_return co_await grpc::unary_call<CreateDeviceResponse>(
      channel_, "/velmora.store.v1.Store/CreateDevice", request);
}

StoreResult<FindChassisResponse> StoreClient::find_chassis(FindChassisRequest request) {
  // The expected is returned as it came, so an error status reaches the caller without being
  // turned into an exception or an empty reply.
  co_return co_await grpc::unary_call<FindChassisResponse>(
      channel_, "/velmora.store.v1.Store/FindChassis", request);
}

StoreResult<FindDeviceResponse> StoreClient::find_device(FindDeviceRequest request) {
  co_return co_await grpc::unary_call<FindDeviceResponse>(
      channel_, "/velmora.store.v1.Store/FindDevice", request);
}

StoreResult<FindDeviceConfigResponse> StoreClient::find_device_config(
    FindDeviceConfigRequest request) {
  co_return co_await grpc::unary_call<FindDeviceConfigResponse>(
      channel_, "/velmora.store.v1.Store/FindDeviceConfig", request);
}

StoreResult<FindFileInfoResponse> StoreClient::find_file_info(FindFileInfoRequest request) {
  co_return co_await grpc::unary_call<FindFileInfoResponse>(
      channel_, "/velmora.store.v1.Store/FindFileInfo", request);
}

StoreResult<FindPlanResponse> StoreClient::find_plan(FindPlanRequest request) {
  co_return co_await grpc::unary_call<FindPlanResponse>(
      channel_, "/velmora.store.v1.Store/FindPlan", request);
}

StoreResult<FindApiKeysResponse> StoreClient::find_api_keys(FindApiKeysRequest request) {
  co_return co_await grpc::unary_call<FindApiKeysResponse>(
      channel_, "/velmora.store.v1.Store/FindApiKeys", request);
}

StoreResult<FindDevicesResponse> StoreClient::find_devices(FindDevicesRequest request) {
  // The path differs from find_device's by one letter, and the compiler does not tie it to the
  // reply type. Mixing the two up would still build and show only when the call runs.
  co_return co_await grpc::unary_call<FindDevicesResponse>(
      channel_, "/velmora.store.v1.Store/FindDevices", request);
}

StoreResult<FindServiceInstancesResponse> StoreClient::find_service_instances(
    FindServiceInstancesRequest request) {
  co_return co_await grpc::unary_call<FindServiceInstancesResponse>(
      channel_, "/velmora.store.v1.Store/FindServiceInstances", request);
}

StoreResult<LocateDeviceResponse> StoreClient::locate_device(LocateDeviceRequest request) {
  co_return co_await grpc::unary_call<LocateDeviceResponse>(
      channel_, "/velmora.store.v1.Store/LocateDevice", request);
}

StoreResult<NoopResponse> StoreClient::noop(NoopRequest request) {
  co_return co_await grpc::unary_call<NoopResponse>(channel_, "/velmora.store.v1.Store/Noop",
                                                    request);
}

// Calling this only creates the awaitable; the request goes out once it is awaited or spawned, so
// discarding the result sends nothing.
StoreResult<StoreMetricsResponse> StoreClient::store_metrics(StoreMetricsRequest request) {
  co_return co_await grpc::unary_call<StoreMetricsResponse>(
      channel_, "/velmora.store.v1.Store/StoreMetrics", request);
}

// Waits for the stream to open, not for the file. The caller then reads the chunks from the
// returned ServerStream, so the call is still in progress when this coroutine has finished.
StoreResult<grpc::ServerStream<StreamDownloadedFileResponse>> StoreClient::stream_downloaded_file(
    StreamDownloadedFileRequest request) {
  co_return co_await grpc::server_streaming_call<StreamDownloadedFileResponse>(
      channel_, "/velmora.store.v1.Store/StreamDownloadedFile", request);
}

StoreResult<TrackActiveDeviceResponse> StoreClient::track_active_device(
    TrackActiveDeviceRequest request) {
  co_return co_await grpc::unary_call<TrackActiveDeviceResponse>(
      channel_, "/velmora.store.v1.Store/TrackActiveDevice", request);
}

StoreResult<UpdateDeviceResponse> StoreClient::update_device(UpdateDeviceRequest request) {
  co_return co_await grpc::unary_call<UpdateDeviceResponse>(
      channel_, "/velmora.store.v1.Store/UpdateDevice", request);
}

StoreResult<UpsertRedfishComputerSystemResponse> StoreClient::upsert_redfish_computer_system(
    UpsertRedfishComputerSystemRequest request) {
  co_return co_await grpc::unary_call<UpsertRedfishComputerSystemResponse>(
      channel_, "/velmora.store.v1.Store/UpsertRedfishComputerSystem", request);
}

StoreResult<UpsertRedfishEthernetInterfacesResponse>
StoreClient::upsert_redfish_ethernet_interfaces(UpsertRedfishEthernetInterfacesRequest request) {
  // The path carries the service's own method name, so renaming the C++ method leaves the wire
  // call unchanged, while editing the string addresses another method.
  co_return co_await grpc::unary_call<UpsertRedfishEthernetInterfacesResponse>(
      channel_, "/velmora.store.v1.Store/UpsertRedfishEthernetInterfaces", request);
}

}  // namespace velmora::store::v1
