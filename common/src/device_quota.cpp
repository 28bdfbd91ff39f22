/*
 * Turns three record store replies into a device count and an optional limit, then compares the
 * two. The plan id comes from the first service instance found, the limit from that plan's
 * metadata, and the count from a list of the account's device ids. Failures travel back as a
 * Status, so the comparison is reached only when all three reads and the metadata parse have
 * succeeded. An absent limit stays distinct from a limit of zero throughout.
 */
#include "common/src/device_quota.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/src/consts.h"
#include "common/src/plan_metadata.h"
#include "platform/log/logger.h"
#include "protocol/src/clients/store_client.h"

namespace common::device_quota {

namespace {

namespace store = ::velmora::store::v1;
using ::velmora::grpc::Code;
using ::velmora::grpc::Status;

constexpr std::string_view kTarget = "common::device_quota";
constexpr std::string_view kNoInstance = "Current user does not have a Keldra service instance";

}  // namespace

asio::awaitable<std::expected<CountAndQuota, Status>> get_device_count_and_quota(
    ::velmora::grpc::Channel store_channel, std::string user_id) {
  store::StoreClient client(std::move(store_channel));

  store::FindServiceInstancesRequest instances_request;
  auto& instance_filter = instances_request.filter.emplace();
  instance_filter.service_id = std::string(consts::service_offerings::DOLVANE_KELDRA_SERVICE_ID());
  // Copied, not moved: the warning below and the device filter still need the id.
  instance_filter.owner_account_id = user_id;
  auto instances = co_await client.find_service_instances(std::move(instances_request));
  if (!instances) co_return std::unexpected(std::move(instances.error()));
  // An empty list arrives as a successful reply, so it needs its own check before front() is
  // called.
  if (instances->service_instances.empty()) {
    ::velmora::log::warn(kTarget, kNoInstance, {{"account", user_id}});
    co_return std::unexpected(Status(Code::kFailedPrecondition, std::string(kNoInstance)));
  }

  store::FindPlanRequest plan_request;
  // If the account has several matching instances, the first in the reply decides the plan.
  plan_request.id = std::move(instances->service_instances.front().plan_id);
  auto plan_reply = co_await client.find_plan(std::move(plan_request));
  if (!plan_reply) co_return std::unexpected(std::move(plan_reply.error()));
  if (!plan_reply->plan) {
    co_return std::unexpected(Status(Code::kInternal, "Store returned no plan"));
  }
  // Refers into plan_reply, which must therefore stay alive and unmoved while the plan is used.
  const store::Plan& plan = *plan_reply->plan;

  // Stays absent when the plan has no metadata at all, which means no maximum. Metadata that is
  // present but unreadable is an error instead, so a malformed plan never passes as an unlimited
  // one.
  std::optional<uint32_t> max_devices;
  if (plan.metadata_json) {
    auto metadata = read_plan_metadata(*plan.metadata_json);
    if (!metadata) {
      ::velmora::log::error(kTarget, "Failed parsing max devices from plan metadata",
                            {{"e", metadata.error()}, {"plan", plan.id}});
      co_return std::unexpected(Status(Code::kInternal, std::move(metadata.error())));
    }
    max_devices = metadata->max_devices;
  }

  // Only the ids: the count is the length of the list.
  store::FindDevicesRequest devices_request;
  devices_request.filter.emplace().owner_account_id = std::move(user_id);
  devices_request.field_mask.emplace().paths.push_back("id");
  auto devices = co_await client.find_devices(std::move(devices_request));
  if (!devices) co_return std::unexpected(std::move(devices.error()));

  // Clamped before the cast, which would otherwise wrap: 4,294,967,296 devices would be counted as
  // 0.
  const auto count = static_cast<uint32_t>(
      std::min<size_t>(devices->devices.size(), std::numeric_limits<uint32_t>::max()));
  co_return CountAndQuota{count, max_devices};
}

asio::awaitable<std::expected<void, Status>> can_add_device_based_on_keldra_plan(
    ::velmora::grpc::Channel store_channel, std::string user_id) {
  auto quota = co_await get_device_count_and_quota(std::move(store_channel), std::move(user_id));
  if (!quota) co_return std::unexpected(std::move(quota.error()));
  const auto [count, max_devices] = *quota;
  // The count excludes the device about to be added, hence >=. With a maximum of 5, a count of 4
  // passes and 5 is refused; a maximum of 0 refuses even the first device.
  if (max_devices && count >= *max_devices) {
    co_return std::unexpected(
        Status(Code::kFailedPrecondition,
               fmt::format("You have reached the limit of {} devices allowed by your Keldraservice "
                           "plan; you may upgrade your plan from your profile",
                           *max_devices)));
  }
  co_return std::expected<void, Status>();
}

}  // namespace common::device_quota
