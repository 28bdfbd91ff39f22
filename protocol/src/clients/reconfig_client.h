#pragma once
// ReconfigClient: the reconfiguration service's two operations, with the same shape and
// failure statuses as StoreClient (protocol/src/clients/store_client.h).

#include <asio.hpp>
#include <expected>

#include "platform/grpc/channel.h"
#include "platform/grpc/client.h"
#include "platform/grpc/status.h"
#include "velmora/reconfig/v1/reconfig.vpb.h"

namespace velmora::reconfig::v1 {

template <class T>
using ReconfigResult = asio::awaitable<std::expected<T, grpc::Status>>;

class ReconfigClient {
 public:
  explicit ReconfigClient(grpc::Channel channel) : channel_(std::move(channel)) {}

  ReconfigResult<NoopResponse> noop(NoopRequest request);
  ReconfigResult<ReconfigureDeviceResponse> reconfigure_device(ReconfigureDeviceRequest request);

 private:
  grpc::Channel channel_;
};

}  // namespace velmora::reconfig::v1
