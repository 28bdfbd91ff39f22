#pragma once
// Concurrent TunnelRpc calls through one server instance (bench-tunnel-agents' "rpc").

#include <string>
#include <string_view>

namespace velmora::bench {

// `count` concurrent TunnelRpc calls through the instance on `port`, over `channels`
// connections, each asking the device "<prefix><n>" of an agent n below `agents` for metrics
// and checked to carry that agent's reply (its frame ids hold its number). One line of JSON:
// answered, wrong, failed, latency p50 / p99 / max.
std::string run_tunnel_rpcs(std::string_view prefix, unsigned port, unsigned count,
                            unsigned channels, unsigned agents);

}  // namespace velmora::bench
