// Read and write of two large tunnel frames in their JSON form, against nlohmann-json
// parsing and dumping the same texts (untyped, so it does less work than a typed read).
//   (a) a TunnelAgentToServer carrying a CollectMetricsResponse of 1,000 metrics;
//   (b) a TunnelAgentToServer carrying a GetRedfishEthernetInterfacesResponse of 8 full
//       interfaces.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/runtime/json.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

using namespace velmora::agent::v2;
namespace json = velmora::pb::json;

// Built from counters and constants alone, so each run of the benchmark measures the same content.
// The setters and emplace_back return references into `f`, and the loops fill the message in place
// through them.
TunnelAgentToServer metrics_frame() {
  TunnelAgentToServer f;
  f.id = 123456789;
  f.response_to_id = 987654321;
  auto& r = f.message_type.set_collect_metrics_response();
  r.agent_id = "agent-0f3c9a2e-7d41-4b8a-9c55-2b1e6f0d8a11";
  // 50 families of 20 metrics each make the 1,000.
  for (int fam = 0; fam < 50; ++fam) {
    auto& family = r.metric_families.emplace_back();
    family.name = "node_network_receive_bytes_total_" + std::to_string(fam);
    family.help = "Network device statistic receive_bytes, family " + std::to_string(fam) + ".";
    // The parity test here must match the one that picks gauge or counter below, so that a
    // family's declared type agrees with its metrics.
    family.field_type = fam % 2 == 0 ? GAUGE : COUNTER;
    for (int i = 0; i < 20; ++i) {
      auto& m = family.metrics.emplace_back();
      // Each family has its own block of 1000 ms, and `i` stays below 20, so no two metrics share
      // a timestamp: family 2, metric 3 gets 1734400002003.
      m.timestamp_ms = 1734400000000 + fam * 1000 + i;
      m.labels.push_back({.name = "device", .value = "eth" + std::to_string(i)});
      m.labels.push_back({.name = "instance", .value = "10.0.0." + std::to_string(fam)});
      m.labels.push_back({.name = "job", .value = "node"});
      // Values differ from metric to metric: family 1, metric 2 gets 24691.356 + 0.002 =
      // 24691.358.
      const double v = 12345.678 * (fam + 1) + i * 0.001;
      if (fam % 2 == 0) {
        m.metric.set_gauge().value = v;
      } else {
        m.metric.set_counter().value = v;
      }
    }
  }
  return f;
}

// Fills one interface, with `n` worked into names, addresses and the VLAN id so that the entries
// of a frame differ. `n` must be a single digit, because the MAC addresses append it as the last
// hex digit.
RedfishEthernetInterface full_interface(int n) {
  RedfishEthernetInterface i;
  const std::string s = std::to_string(n);
  i.auto_neg = true;
  // emplace() creates the optional sub-message and returns a reference to it; the lines that
  // follow write into `i` itself.
  auto& d4 = i.dhcp_v4.emplace();
  d4.dhcp_enabled = true;
  d4.fallback_address = "AutoConfig";
  d4.use_dns_servers = true;
  d4.use_domain_name = false;
  d4.use_gateway = true;
  d4.use_ntp_servers = false;
  d4.use_static_routes = true;
  auto& d6 = i.dhcp_v6.emplace();
  d6.operating_mode = "Stateful";
  d6.use_dns_servers = true;
  d6.use_domain_name = true;
  d6.use_ntp_servers = false;
  d6.use_rapid_commit = false;
  i.ethernet_interface_type = n % 2;
  i.fqdn = "host" + s + ".example.internal";
  i.full_duplex = true;
  i.host_name = "host" + s;
  for (int k = 0; k < 2; ++k) {
    i.ipv4_addresses.push_back({.address = "10.0." + s + "." + std::to_string(k + 10),
                                .address_origin = "DHCP",
                                .gateway = "10.0." + s + ".1",
                                .subnet_mask = "255.255.255.0"});
  }
  i.ipv4_static_addresses.push_back({.address = "192.168.1." + s,
                                     .address_origin = "Static",
                                     .gateway = "192.168.1.1",
                                     .subnet_mask = "255.255.255.0"});
  for (int k = 0; k < 2; ++k) {
    i.ipv6_addresses.push_back({.address = "fe80::1ff:fe23:4567:89a" + std::to_string(k),
                                .address_origin = "SLAAC",
                                .address_state = "Preferred",
                                .prefix_length = 64});
  }
  i.ipv6_address_policy_table.push_back({.label = "0", .precedence = 50, .prefix = "::1/128"});
  i.ipv6_address_policy_table.push_back({.label = "1", .precedence = 40, .prefix = "::/0"});
  i.ipv6_default_gateway = "fe80::1";
  i.ipv6_static_addresses.push_back({.address = "2001:db8::" + s, .prefix_length = 64});
  i.ipv6_static_default_gateways.push_back({.address = "2001:db8::1", .prefix_length = 64});
  i.link_status = "LinkUp";
  // n = 3 ends the address in "13"; n = 10 would end it in "110", which is no longer a valid
  // octet.
  i.mac_address = "12:44:6a:3b:04:1" + s;
  i.max_ipv6_static_addresses = 16;
  i.mtu_size = 1500;
  i.name_servers = {"1.1.1.1", "8.8.8.8"};
  i.permanent_mac_address = "12:44:6a:3b:04:1" + s;
  i.speed_mbps = 10000;
  auto& sac = i.stateless_address_auto_config.emplace();
  sac.ipv4_auto_config_enabled = false;
  sac.ipv6_auto_config_enabled = true;
  i.static_name_servers = {"9.9.9.9"};
  i.team_mode = "None";
  i.uefi_device_path = "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x" + s + ")";
  auto& vlan = i.vlan.emplace();
  vlan.tagged = false;
  vlan.vlan_enable = true;
  vlan.vlan_id = 100 + n;
  vlan.vlan_priority = 0;
  return i;
}

TunnelAgentToServer interfaces_frame() {
  TunnelAgentToServer f;
  f.id = 42;
  f.response_to_id = 41;
  auto& r = f.message_type.set_get_redfish_ethernet_interfaces_response();
  for (int n = 0; n < 8; ++n) r.interfaces.push_back(full_interface(n));
  return f;
}

// `which` is 0 or 1 and is not checked. The first call builds both frames, whichever is asked for,
// and the references stay valid until the program exits.
const TunnelAgentToServer& frame(int which) {
  static const TunnelAgentToServer frames[] = {metrics_frame(), interfaces_frame()};
  return frames[which];
}

// Same indexes as frame(). The texts come from the serializer that BM_Write measures, so all
// readers parse exactly what it writes.
const std::string& text(int which) {
  static const std::string texts[] = {*json::serialize(frame(0)), *json::serialize(frame(1))};
  return texts[which];
}

// The frame is fetched before the loop, which keeps its construction out of the measured time.
void BM_Write(benchmark::State& state) {
  const auto& f = frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = json::serialize(f);
    benchmark::DoNotOptimize(out);
  }
  // Bytes are counted as JSON text, not as the size of the message in memory, so the rate compares
  // directly with the other three benchmarks. text() may serialize both frames on its first call,
  // but the timing has ended by then.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text(state.range(0)).size()));
}

// Each iteration builds a whole typed message and also destroys it, so the time includes freeing
// its strings and vectors.
void BM_Read(benchmark::State& state) {
  const auto& t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto f = json::deserialize<TunnelAgentToServer>(t);
    // A text that fails to decode is reported as an error on the benchmark.
    if (!f) state.SkipWithError(f.error().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// The document is parsed once, ahead of the loop, so only dump() is timed.
void BM_NlohmannDump(benchmark::State& state) {
  const auto& t = text(static_cast<int>(state.range(0)));
  const auto j = nlohmann::json::parse(t);
  for (auto _ : state) {
    auto out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  // Counts the size of our own text rather than of dump()'s output, so that both writers are rated
  // over the same number of bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// Argument 0: the metrics frame; 1: the ethernet-interfaces frame.
BENCHMARK(BM_Write)->Arg(0)->Arg(1);
// Benchmarks run in the order they are registered, which puts each nlohmann result right after the
// one it is compared with.
BENCHMARK(BM_NlohmannDump)->Arg(0)->Arg(1);
BENCHMARK(BM_Read)->Arg(0)->Arg(1);
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1);

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
