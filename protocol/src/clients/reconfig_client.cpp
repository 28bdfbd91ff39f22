/*
 * Sends each operation as one unary gRPC call on the client's channel, named by its full method
 * path. The coroutines reach channel_ through this, so the client must outlive the awaited call.
 */
#include "protocol/src/clients/reconfig_client.h"

namespace velmora::reconfig::v1 {

ReconfigResult<NoopResponse> ReconfigClient::noop(NoopRequest request) {
  co_return co_await grpc::unary_call<NoopResponse>(channel_, "/velmora.reconfig.v1.Reconfig/Noop",
                                                    request);
}

ReconfigResult<ReconfigureDeviceResponse> ReconfigClient::reconfigure_device(
    ReconfigureDeviceRequest request) {
  co_return co_await grpc::unary_call<ReconfigureDeviceResponse>(
      channel_, "/velmora.reconfig.v1.Reconfig/ReconfigureDevice", request);
}

}  // namespace velmora::reconfig::v1
