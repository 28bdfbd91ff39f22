#pragma once
// The device quota of an account's Keldra plan: whether Startup may register one more
// device for the account. Every decision reads afresh from the record store, in order, the
// account's Keldra service instance, its plan and the number of devices the account owns;
// nothing is cached or reserved, so concurrent registrations of one account can each be
// judged against a count without the other's new device.
//
// Records go to the target "common::device_quota", which lies outside the server's log
// filter.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/grpc/channel.h"
#include "platform/grpc/status.h"

namespace common::device_quota {

// Devices owned by the account, and the plan's maximum (absent: no maximum).
using CountAndQuota = std::pair<uint32_t, std::optional<uint32_t>>;

// One store client over `store_channel` makes the three reads; the first failure is
// returned unchanged, and the later reads are then not sent.
asio::awaitable<std::expected<CountAndQuota, ::velmora::grpc::Status>> get_device_count_and_quota(
    ::velmora::grpc::Channel store_channel, std::string user_id);

// Success when the plan sets no maximum or the count is below it; otherwise
// FAILED_PRECONDITION with the plan-limit message.
asio::awaitable<std::expected<void, ::velmora::grpc::Status>> can_add_device_based_on_keldra_plan(
    ::velmora::grpc::Channel store_channel, std::string user_id);

}  // namespace common::device_quota
