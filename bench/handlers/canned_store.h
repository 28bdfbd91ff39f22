#pragma once
// Canned replies of the benchmark's record store and reconfiguration service, one entry per
// method path. A handler joins the benchmark by adding the replies its backend calls need
// (canned_store.cpp) and a request file (requests/*.json).
//
// Replies are fixed records, except where the store would assign something: CreateDevice
// gives every new device a fresh id. Lookups that a request can steer read the request.

#include <expected>
#include <string>
#include <string_view>

#include "platform/grpc/status.h"

namespace bench::handlers {

// The API key, account and agent id that the request files use.
inline constexpr std::string_view kApiKey = "bench-api-key";
inline constexpr std::string_view kAccount = "bench-account";
inline constexpr std::string_view kFoundAgentId = "bench0agent000000001";

// The encoded reply of the method at `path` ("/velmora.store.v1.Store/FindDevices"), or its
// status: UNIMPLEMENTED for a method without a canned reply, INTERNAL for a request that does
// not decode.
std::expected<std::string, ::velmora::grpc::Status> canned_reply(std::string_view path,
                                                                 std::string_view request);

}  // namespace bench::handlers
