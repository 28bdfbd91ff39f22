#pragma once
// Shared helpers of grpc-client-probe and its typed commands.

#include <asio.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "platform/grpc/channel.h"

namespace velmora::probe {

std::string hex(std::string_view bytes);
std::string unhex(const std::string& text);  // "-" is the empty string
std::string status_line(const grpc::Status& status);

// Runs "store|reconfig <operation> <hex>"; false for an unknown operation.
asio::awaitable<bool> run_typed(const grpc::Channel& channel, const std::string& service,
                                const std::string& operation, const std::string& body_hex,
                                std::function<void(const std::string&)> out);

}  // namespace velmora::probe
