// The byte examples, key bytes and error texts of the schema's messages, run through the
// registry exactly as protocol-probe runs them: decode, then encode again.

#include <gtest/gtest.h>

#include <string>

#include "protocol/runtime/message_ops.h"
#include "test_util.h"
#include "velmora_registry.vpb.h"

namespace velmora::pb {
namespace {

using testing::hex;
using testing::unhex;

// One row for run(). The members are bare pointers, so a text built at run time must live until
// run() returns. A temporary in the argument list does, as it lasts to the end of the full
// expression.
struct Example {
  const char* type;    // full name without the package, which `package` gives
  const char* input;   // hex, blanks allowed
  const char* result;  // "ok <hex>" (blanks allowed) or "error <description with context>"
};

// Looks the type up by its full name and gives back one line of text whether decoding works or
// not. The line has the form that expected() builds, so a row is settled by comparing two strings.
std::string roundtrip(const std::string& type, const std::string& input) {
  const MessageOps* ops = find_message(type);
  // This text starts with neither "ok" nor "error", so a misspelled type fails its row instead of
  // passing for a decode error.
  if (ops == nullptr) return "no such type " + type;
  auto out = ops->roundtrip(unhex(input));
  if (!out) return "error " + out.error().text();
  return "ok " + hex(*out);
}

// Turns the short form of a row into the text roundtrip() gives: an error gains the prefix that
// the rows leave out, an ok row loses its blanks.
std::string expected(std::string_view result) {
  if (result.starts_with("error ")) {
    return "error failed to decode Protobuf message: " + std::string(result.substr(6));
  }
  std::string out;
  for (char c : result)
    if (c != ' ') out.push_back(c);
  // The blank after "ok" went with the others and is put back here: "ok 0a02 2801" becomes
  // "ok0a022801" and then "ok 0a022801". A bare "ok" gives "ok " with nothing behind it, which is
  // what roundtrip() returns for an empty encoding. The first two characters are cut unchecked, so
  // a result that is no error must start with "ok".
  return "ok " + out.substr(2);
}

// Puts the package in front of each type, so one call covers one package. EXPECT_EQ lets the rows
// after a failed one run, and the message names type and input because all rows fail on the same
// line.
void run(const char* package, std::initializer_list<Example> examples) {
  for (const Example& e : examples) {
    std::string type = std::string(package) + "." + e.type;
    EXPECT_EQ(roundtrip(type, e.input), expected(e.result)) << type << " <- " << e.input;
  }
}

constexpr const char* kNotUtf8 = "invalid string value: data is not UTF-8 encoded";

// The NoopRequest rows show how undefined fields are skipped: they leave no output but must still
// be well formed. The group opened by 0b may hold the nested pair 13 14 and has to end with 0c,
// which carries its own number; 14 in that place is an error. A fault inside a skipped field has
// no field name in its text, unlike one in a defined field such as StartupRequest.hostname.
TEST(SchemaExamplesTest, WireRules) {
  // Key 07 has field number 0 and wire type 7, and the wire type is what gets reported. Key
  // 8080808010 is 0x10 << 28 = 4294967296, one more than 32 bits hold. A varint may have ten bytes
  // with the tenth at most 01, so nine ff and 02 fail, as do ten ff and 01. In 0a02 3a03 616263
  // the inner length 3 runs past the outer length 2 although the bytes are there, hence "delimited
  // length exceeded" and no underflow.
  run("velmora.agent.v2",
      {
          {"StartupRequest", "", "ok"},
          {"NoopRequest", "0801 110300000000000000 1504000000 1a03616263 0b 0801 13 14 0c", "ok"},
          {"NoopRequest", "0c", "error unexpected end group tag"},
          {"NoopRequest", "0b 0801 14", "error unexpected end group tag"},
          {"NoopRequest", "00", "error invalid tag value: 0"},
          {"NoopRequest", "07", "error invalid wire type value: 7"},
          {"NoopRequest", "8080808010", "error invalid key value: 4294967296"},
          {"NoopRequest", "08 ffffffffffffffffffff01", "error invalid varint"},
          {"NoopRequest", "08 ffffffffffffffffff02", "error invalid varint"},
          {"NoopRequest", "08 ff", "error invalid varint"},
          {"NoopRequest", "0a05 6162", "error buffer underflow"},
          {"NoopRequest", "09 00000000", "error buffer underflow"},
          {"StartupRequest", "1001",
           "error StartupRequest.agent_version: invalid wire type: Varint (expected "
           "LengthDelimited)"},
          {"StartupRequest", "4000", "ok 4200"},
          {"StartupRequest", "4209 0a0465746830 120161 4209 0a0465746830 120162",
           "ok 4209 0a0465746830 120162"},
          {"StartupRequest", "1a05 6162", "error StartupRequest.hostname: buffer underflow"},
          {"StartupRequest", "0a00", "ok 0a00"},
          {"StartupRequest", "1a02 ff61",
           std::string("error StartupRequest.hostname: ").append(kNotUtf8).c_str()},
          {"UpdateAgentActionRequest", "0a02 3a03 616263",
           "error UpdateAgentActionRequest.agent_action: delimited length exceeded"},
          {"Config", "8001 ffffffffffffffffff01", "ok 8001 ffffffffffffffffff01"},
          {"Config", "800163", "ok 800163"},
      });
}

TEST(SchemaExamplesTest, StartupConfigFileAndActionMessages) {
  // Held in a variable so that its characters outlive the call below. The path in an error reads
  // from the innermost field outwards: log first, then the agent_action that contains it.
  const std::string log_error =
      std::string("error AgentAction.log: UpdateAgentActionRequest.agent_action: ") + kNotUtf8;
  // A message field sent twice is merged, not replaced: 0a05 0a03616263 and 0a02 2001 give one
  // field of 5 + 2 = 7 bytes. A bool sent as 2 is written as 1, so 2802 returns as 2801. Zero and
  // empty values that were sent explicitly stay in fields that track presence, as in 800100, while
  // undefined fields go, as field 1 of GetConfigRequest does.
  run("velmora.agent.v2",
      {
          {"GetConfigRequest", "0a03616263", "ok"},
          {"GetConfigRequest", "1203616263", "ok 1203616263"},
          {"StartupRequest", "4206 0a0465746830", "ok 4206 0a0465746830"},
          {"StartupRequest", "2a00 2a0161 3200", "ok 2a00 2a0161 3200"},
          {"StartupResponse", "0a03616263", "ok 0a03616263"},
          {"StartupResponse", "", "ok"},
          {"UpdateAgentActionRequest", "0a02 2200",
           "error AgentAction.received: UpdateAgentActionRequest.agent_action: invalid wire type: "
           "LengthDelimited (expected Varint)"},
          {"UpdateAgentActionRequest", "0a05 0a03616263 0a02 2001", "ok 0a07 0a03616263 2001"},
          {"UpdateAgentActionRequest", "0a02 2802", "ok 0a02 2801"},
          {"UpdateAgentActionRequest", "0a03 3a01ff", log_error.c_str()},
          {"NoopRequest", "0a03616263 1001", "ok"},
          {"GetFileInfoResponse", "", "ok"},
          {"GetFileInfoResponse", "0a00", "ok 0a00"},
          {"StreamFileContentsResponse", "", "ok"},
          {"StreamFileContentsResponse", "0a02ff00", "ok 0a02ff00"},
          {"Config", "800100", "ok 800100"},
          {"Config", "800102", "ok 800102"},
          {"GetConfigResponse", "0a00", "ok 0a00"},
          {"Config", "920100", "ok 920100"},
          {"Config", "3a00", "ok 3a00"},
          // Fields come out in number order, whatever order they arrived in.
          {"Config", "920100 0a0161 800101 3a00", "ok 0a0161 3a00 800101 920100"},
      });
}

// A frame holds one of several bodies under message_type, and the last one on the wire wins: 2200
// 7200 leaves 7200. Error paths name message_type and not the member that was being read. The
// directions do not share their definitions: inside field 11, field 3 survives from agent to
// server and is dropped from server to agent.
TEST(SchemaExamplesTest, TunnelFrames) {
  // The same body sent twice is merged instead: TunnelRpcRequest turns 1202 0803 1202 1001 into
  // 1204 0803 1001. Repeated integers may arrive one by one but leave packed, so 6a04 0808 0877,
  // with the values 8 and 0x77, becomes 6a04 0a02 0877. In 320a the length promises ten bytes and
  // none follow, which is an underflow of a defined field.
  run("velmora.agent.v2",
      {
          {"TunnelServerToAgent", "0805 2200", "ok 0805 2200"},
          {"TunnelServerToAgent", "0809 1007 2a00", "ok 0809 1007 2a00"},
          {"TunnelServerToAgent", "", "ok"},
          {"TunnelAgentToServer", "0803", "ok 0803"},
          {"TunnelAgentToServer", "1000", "ok 1000"},
          {"TunnelAgentToServer", "1007 0809", "ok 0809 1007"},
          {"TunnelAgentToServer", "7a03616263", "ok"},
          {"TunnelAgentToServer", "2200 7200", "ok 7200"},
          {"TunnelAgentToServer", "2000",
           "error TunnelAgentToServer.message_type: invalid wire type: Varint (expected "
           "LengthDelimited)"},
          {"TunnelAgentToServer", "6a04 0808 0877", "ok 6a04 0a02 0877"},
          {"TunnelAgentToServer", "6a00", "ok 6a00"},
          {"TunnelServerToAgent", "5a03 1a0161", "ok 5a00"},
          {"TunnelServerToAgent", "5a02 2200", "ok 5a02 2200"},
          {"TunnelAgentToServer", "5a02 1a00", "ok 5a02 1a00"},
          {"TunnelServerToAgent", "5202 082a", "ok 5202 082a"},
          {"TunnelServerToAgent", "5202 1200", "ok 5202 1200"},
          {"TunnelServerToAgent", "7204 0a02 0809", "ok 7204 0a02 0809"},
          {"TunnelServerToAgent", "7200", "ok 7200"},
          {"TunnelServerToAgent", "6a00", "ok 6a00"},
          {"TunnelServerToAgent", "6a02 0801", "ok 6a02 0801"},
          {"TunnelServerToAgent", "320a",
           "error TunnelServerToAgent.message_type: buffer underflow"},
          {"TunnelRpcRequest", "0a0161", "ok 0a0161"},
          {"TunnelRpcRequest", "0a01ff",
           "error TunnelRpcRequest.device_id: invalid string value: data is not UTF-8 encoded"},
          {"TunnelRpcRequest", "1205 3a03 0a01ff",
           "error ConfigChangedEvent.config_id: TunnelServerToAgent.message_type: "
           "TunnelRpcRequest.request: "
           "invalid string value: data is not UTF-8 encoded"},
          {"TunnelRpcRequest", "1202 0803 1202 1001", "ok 1204 0803 1001"},
          {"TunnelRpcResponse", "0a00", "ok 0a00"},
          {"TunnelRpcResponse", "", "ok"},
          {"TunnelAgentToServer", "4200", "ok 4200"},
          {"TunnelAgentToServer", "4202 0a00", "ok 4202 0a00"},
          {"TunnelAgentToServer", "7207 0a05 1203120176", "ok 7207 0a05 1203120176"},
          {"TunnelAgentToServer", "3a03 0a01ff",
           "error SetAgentIdRequest.agent_id: TunnelAgentToServer.message_type: invalid string "
           "value: "
           "data is not UTF-8 encoded"},
          {"TunnelAgentToServer", "6202 0a00", "ok 6202 0a00"},
          {"TunnelAgentToServer", "6204 0a02 0801", "ok 6204 0a02 0801"},
          {"TunnelAgentToServer", "6205 0a03 1201ff",
           "error I2cAdapter.name: FindI2cBussesResponse.adapters: "
           "TunnelAgentToServer.message_type: "
           "invalid string value: data is not UTF-8 encoded"},
          {"TunnelAgentToServer", "7206 0a04 1202 0801",
           "error Http.headers: NetworkResponse.message_type: TunnelAgentToServer.message_type: "
           "invalid wire type: Varint (expected LengthDelimited)"},
          {"TunnelServerToAgent", "7206 0a04 1202 0a00", "ok 7206 0a04 1202 0a00"},
      });
}

TEST(SchemaExamplesTest, StatusAndAny) {
  // The code is cut to 32 bits: 088080808010 carries 4294967296, whose low 32 bits are 0, and a
  // zero code is not written, so 1a00 is left. Minus one keeps its ten-byte varint. Any.value is
  // plain bytes and takes ffff, while type_url is text and refuses ff. Dropping the undefined 2001
  // also shortens the enclosing length from 4 to 2.
  run("velmora.agent.v2",
      {
          {"TunnelAgentToServer", "1a00", "ok 1a00"},
          {"TunnelAgentToServer", "1a0b 08ffffffffffffffffff01", "ok 1a0b 08ffffffffffffffffff01"},
          {"TunnelAgentToServer", "1a06 088080808010", "ok 1a00"},
          {"TunnelAgentToServer", "1a02 080c", "ok 1a02 080c"},
          {"TunnelAgentToServer", "1a0f 1a030a0161 1a030a0161 1a030a0161",
           "ok 1a0f 1a030a0161 1a030a0161 1a030a0161"},
          {"TunnelAgentToServer", "1a06 1a04 1202ffff", "ok 1a06 1a04 1202ffff"},
          {"TunnelAgentToServer", "1a04 2001 080c", "ok 1a02 080c"},
          {"TunnelAgentToServer", "1a05 1a03 0a01ff",
           "error Any.type_url: Status.details: TunnelAgentToServer.message_type: invalid string "
           "value: "
           "data is not UTF-8 encoded"},
          {"TunnelAgentToServer", "1a04 1202 ff00",
           "error Status.message: TunnelAgentToServer.message_type: invalid string value: data is "
           "not "
           "UTF-8 encoded"},
      });
  // These two types live in packages of their own, so they need separate calls. The empty detail
  // 1a00 is still an element of a repeated field and is written.
  run("google.rpc", {{"Status", "080c 1205 68656c6c6f 1a00", "ok 080c 1205 68656c6c6f 1a00"}});
  // Field 3 is undefined and goes. The empty value in field 2 goes too, since it equals the
  // default and its presence is not tracked.
  run("google.protobuf", {{"Any", "1a0161 1200 0a0178", "ok 0a0178"}});
}

// The kinds of a metric exclude each other, so the later of fields 3 and 4 stays, in either order.
// Doubles are little-endian on the wire: 000000000000f03f is 1.0 and 0000000000000040 is 2.0.
TEST(SchemaExamplesTest, MetricMessages) {
  // Field 5 sent twice merges into 13 + 20 = 33 bytes, written as 2a21, with the repeated 1a
  // entries in order of arrival. Minus zero, 0000000000000080, compares equal to zero and is left
  // out, which leaves 1a00; NaN equals nothing, not even itself, and is kept.
  run("velmora.agent.v2",
      {
          {"StoreMetricsRequest", "", "ok"},
          {"StoreMetricsResponse", "", "ok"},
          {"Metric", "1a09 09000000000000f03f 2209 090000000000000040",
           "ok 2209 090000000000000040"},
          {"Metric", "2209 090000000000000040 1a09 09000000000000f03f",
           "ok 1a09 09000000000000f03f"},
          {"Metric",
           "2a0d 0801 1a0909000000000000e03f 2a14 110000000000000040 1a0911000000000000f03f",
           "ok 2a21 0801 110000000000000040 1a0909000000000000e03f 1a0911000000000000f03f"},
          {"Metric", "0805 1200", "ok 0805 1200"},
          {"Metric", "1a00", "ok 1a00"},
          {"Metric", "1a09 090000000000000080", "ok 1a00"},
          {"Metric", "1a09 09000000000000f87f", "ok 1a09 09000000000000f87f"},
          {"Metric", "0800", "ok"},
          {"Metric", "08ffffffffffffffffff01", "ok 08ffffffffffffffffff01"},
          {"Metric", "4001 0805", "ok 0805"},
          {"Metric", "3a00 3200", "ok 3200"},
          {"MetricFamily", "1807", "ok 1807"},
          {"MetricFamily", "18ffffffffffffffffff01", "ok 18ffffffffffffffffff01"},
          {"MetricFamily", "2200 2200 0a0161", "ok 0a0161 2200 2200"},
          {"StoreMetricsRequest", "1208 22062a041a021000",
           "error MetricQuantile.value: MetricSummary.quantile: Metric.metric: "
           "MetricFamily.metrics: "
           "StoreMetricsRequest.metric_families: invalid wire type: Varint (expected "
           "SixtyFourBit)"},
          {"StoreMetricsRequest", "1204 22021001",
           "error Metric.labels: MetricFamily.metrics: StoreMetricsRequest.metric_families: "
           "invalid wire type: Varint (expected LengthDelimited)"},
      });
}

// The agent's inventory messages drop undefined fields: c20100 is lost here, while the store's
// RedfishEthernetInterface keeps it. The error rows pin the whole path, one step for each
// enclosing message.
TEST(SchemaExamplesTest, RedfishInventoryMessages) {
  // vlan_id is cut to 32 bits: 8580808010 is 4294967301, which leaves 5, and the enclosing length
  // falls from 6 to 2. MemorySummary keeps an explicit zero in field 2 but drops its undefined
  // field 1. The inner bytes 0801 pass in dhcp_v4 and fail in dhcp_v6, where field 1 is
  // length-delimited. In 0880 the varint still has its continuation bit set when the input ends.
  run("velmora.agent.v2",
      {
          {"StoreRedfishComputerSystemRequest", "", "ok"},
          {"StoreRedfishComputerSystemRequest", "0a00", "ok 0a00"},
          {"RedfishComputerSystem", "1200", "ok 1200"},
          {"RedfishComputerSystem", "6200", "ok 6200"},
          {"MemorySummary", "1000", "ok 1000"},
          {"MemorySummary", "0801 1000", "ok 1000"},
          {"Action", "12024f6e 1200", "ok 12024f6e 1200"},
          {"RedfishEthernetInterface", "0802", "ok 0801"},
          {"RedfishEthernetInterface", "da0106 188580808010", "ok da0102 1805"},
          {"RedfishEthernetInterface", "2005", "ok 2005"},
          {"RedfishEthernetInterface", "20ffffffffffffffffff01", "ok 20ffffffffffffffffff01"},
          {"RedfishEthernetInterface", "c20100 0801", "ok 0801"},
          {"StoreRedfishComputerSystemRequest", "0a04 6a021200",
           "error ProcessorSummary.count: RedfishComputerSystem.processor_summary: "
           "StoreRedfishComputerSystemRequest.computer_system: invalid wire type: LengthDelimited "
           "(expected Varint)"},
          {"TunnelAgentToServer", "4a06 0a04da01021a00",
           "error Vlan.vlan_id: RedfishEthernetInterface.vlan: "
           "GetRedfishEthernetInterfacesResponse.interfaces: "
           "TunnelAgentToServer.message_type: invalid wire type: LengthDelimited (expected "
           "Varint)"},
          {"RedfishEthernetInterface", "1202 0801 1a02 0801",
           "error DhcPv6.operating_mode: RedfishEthernetInterface.dhcp_v6: invalid wire type: "
           "Varint "
           "(expected LengthDelimited)"},
          {"RedfishEthernetInterface", "1203 1201ff",
           "error DhcPv4.fallback_address: RedfishEthernetInterface.dhcp_v4: invalid string value: "
           "data is not UTF-8 encoded"},
          {"RedfishEthernetInterface", "b20102 0880",
           "error StatelessAddressAutoConfig.ipv4_auto_config_enabled: "
           "RedfishEthernetInterface.stateless_address_auto_config: invalid varint"},
      });
}

// The two long rows hold the same fields in opposite orders and must give the same bytes, since
// the encoder writes by field number.
TEST(SchemaExamplesTest, StoreDevices) {
  // Fields 23 and 24 are both forms of owner, so the later replaces the earlier in either order.
  // Field 28 sent twice merges into 2 + 2 = 4 bytes. a8028780808010 carries 4294967296 + 7 and
  // leaves 7. TrackActiveDeviceResponse writes nothing back for the fields sent to it, yet it
  // still refuses key 00, so the input is walked even when nothing is kept.
  run("velmora.store.v1",
      {
          {"Device", "", "ok"},
          {"Device",
           "120161 3205616d643634 62016e 6a0169 8201060a016512016d 8a01016d a201016e c2010175 "
           "ea010175",
           "ok 120161 3205616d643634 62016e 6a0169 8201060a016512016d 8a01016d a201016e c2010175 "
           "ea010175"},
          {"Device",
           "ea010175 c2010175 a201016e 8a01016d 8201060a016512016d 6a0169 62016e 3205616d643634 "
           "120161",
           "ok 120161 3205616d643634 62016e 6a0169 8201060a016512016d 8a01016d a201016e c2010175 "
           "ea010175"},
          {"Device", "0a03616263 c20100", "ok 0a03616263 c20100"},
          {"Device", "1200", "ok 1200"},
          {"Device", "ba010174 c2010161", "ok c2010161"},
          {"Device", "c2010161 ba010174", "ok ba010174"},
          {"Device", "d00100", "ok d00100"},
          {"Device", "a80207", "ok a80207"},
          {"Device", "a802ffffffffffffffffff01", "ok a802ffffffffffffffffff01"},
          {"Device", "a8028780808010", "ok a80207"},
          {"Device", "e20100", "ok e20100"},
          {"Device", "e201020801", "ok e201020801"},
          {"Device", "e201020801 e20102100a", "ok e20104 0801100a"},
          {"Device", "8201080a03616263120178", "ok 8201080a03616263120178"},
          {"Device", "8201050a03616263", "ok 8201050a03616263"},
          {"Device", "820100", "ok 820100"},
          {"Device", "820106 0a0161 120178", "ok 820106 0a0161 120178"},
          // The device record (and every record in it) keeps the fields the schema lacks and
          // writes them back after its own; other messages drop them.
          {"Device", "4200 0a0161 800301", "ok 0a0161 4200 800301"},
          {"Device", "ba0101ff",
           "error Device.owner: invalid string value: data is not UTF-8 encoded"},
          {"FindDevicesResponse", "", "ok"},
          {"FindDevicesResponse", "0a030a01ff",
           "error Device.id: FindDevicesResponse.devices: invalid string value: data is not UTF-8 "
           "encoded"},
          {"CreateDeviceResponse", "", "ok"},
          {"CreateDeviceResponse", "0a00", "ok 0a00"},
          {"TrackActiveDeviceResponse", "0801 1200", "ok"},
          {"TrackActiveDeviceResponse", "00", "error invalid tag value: 0"},
      });
}

TEST(SchemaExamplesTest, StoreRequests) {
  // In 0a06 9201 03 616263 the inner key takes two bytes: 0x12 + 0x80 = 146, which is field 18
  // with wire type 2. The payload is therefore 2 + 1 + 3 = 6 bytes.
  run("velmora.store.v1",
      {
          {"FindDevicesRequest", "0a06920103616263", "ok 0a06920103616263"},
          {"FindDevicesRequest", "0a099a01036162639a0100", "ok 0a099a01036162639a0100"},
          {"FindDevicesRequest", "0a056203616263 2a040a026964", "ok 0a056203616263 2a040a026964"},
          {"TrackActiveDeviceRequest", "0a03616263 1805", "ok 0a03616263 1805"},
          {"FindDeviceRequest", "", "ok"},
      });
  // The package changes, hence a second call. Field 2 is undefined in this message and is skipped,
  // whereas a wrong wire type in the defined field 1 is an error.
  run("velmora.reconfig.v1",
      {
          {"ReconfigureDeviceResponse", "0801 2203616263", "ok 0801 2203616263"},
          {"ReconfigureDeviceResponse", "", "ok"},
          {"ReconfigureDeviceResponse", "1001 0801", "ok 0801"},
          {"ReconfigureDeviceResponse", "0a00",
           "error ReconfigureDeviceResponse.device_was_reconfigured: invalid wire type: "
           "LengthDelimited "
           "(expected Varint)"},
      });
}

// A nested type is looked up with its outer name, as in DeviceConfig.FileDeploy, but an error path
// gives the short one: FileDeploy.unix_file_mode.
TEST(SchemaExamplesTest, StoreConfigurationAndFileRecords) {
  // 10a483808010 carries 4294967296 + 420, and a403 is what remains: 0x24 + (3 << 7) = 420. Two
  // file_deploys entries with the same field 1 come out as one, with field 2 of the later. In
  // Endpoint, fields 6 and 8 displace each other, but an empty second field 6 merges into the
  // first and clears nothing, so port 22 stays.
  run("velmora.store.v1",
      {
          {"FindDeviceConfigResponse", "", "ok"},
          {"FindDeviceConfigResponse", "0a00", "ok 0a00"},
          {"FindDeviceConfigResponse", "0a030a01ff",
           "error DeviceConfig.id: FindDeviceConfigResponse.device_config: invalid string value: "
           "data is "
           "not UTF-8 encoded"},
          {"FindDeviceConfigResponse", "0a08 6a061a0412021200",
           "error FileDeploy.unix_file_mode: Bundle.file_deploys: DeviceConfig.bundles: "
           "FindDeviceConfigResponse.device_config: invalid wire type: LengthDelimited (expected "
           "Varint)"},
          {"FindDeviceConfigResponse", "0a06 6a041a021000",
           "error Bundle.file_deploys: DeviceConfig.bundles: "
           "FindDeviceConfigResponse.device_config: "
           "invalid wire type: Varint (expected LengthDelimited)"},
          {"FindDeviceConfigResponse", "0a07 5a051a031201ff",
           "error ServiceInstance.metadata: DeviceConfig.service_instances: "
           "FindDeviceConfigResponse.device_config: invalid string value: data is not UTF-8 "
           "encoded"},
          {"FindFileInfoResponse", "0a04 22020a00",
           "error Timestamp.seconds: FileInfo.created_at: FindFileInfoResponse.file_info: invalid "
           "wire "
           "type: LengthDelimited (expected Varint)"},
          {"DeviceConfig.FileDeploy", "10a483808010", "ok 10a403"},
          {"DeviceConfig.Bundle", "1a00", "ok 1a00"},
          {"DeviceConfig.Bundle", "1a05 0a0161 1200 1a07 0a0161 12021001",
           "ok 1a07 0a0161 12021001"},
          {"DeviceConfig.Endpoint", "32020816 42030a0178", "ok 42030a0178"},
          {"DeviceConfig.Endpoint", "42030a0178 32020816", "ok 32020816"},
          {"DeviceConfig.Endpoint", "32020816 3200", "ok 32020816"},
          {"DeviceConfig.Endpoint", "3202 0a00",
           "error Tcp.port: Endpoint.type: invalid wire type: LengthDelimited (expected Varint)"},
          {"StreamDownloadedFileResponse", "", "ok"},
      });
}

TEST(SchemaExamplesTest, StoreMetricAndRedfishRecords) {
  // Output order follows the field numbers: keys 42, 6a, 8201 and da01 are fields 8, 13, 16 and
  // 27. Minus zero in field 4 empties the body to 2200, yet the field itself is still written,
  // because it tells which kind of metric was sent.
  run("velmora.store.v1",
      {
          {"Metric", "1a09 09000000000000f83f", "ok 1a09 09000000000000f83f"},
          {"Metric", "1a00", "ok 1a00"},
          {"Metric", "2209 090000000000000080", "ok 2200"},
          {"Metric", "3a00", "ok 3a00"},
          {"Metric", "08ffffffffffffffffff01", "ok 08ffffffffffffffffff01"},
          {"MetricFamily", "1200 1801 220b 1a0909000000000000f03f",
           "ok 1200 1801 220b 1a0909000000000000f03f"},
          {"RedfishComputerSystem", "6200 7200", "ok 6200 7200"},
          {"RedfishEthernetInterface", "820100 da0100 4200 6a00", "ok 4200 6a00 820100 da0100"},
          {"RedfishEthernetInterface", "20ffffffffffffffffff01", "ok 20ffffffffffffffffff01"},
          // Nested in the device record: keeps the fields the schema lacks.
          {"RedfishEthernetInterface", "c20100 0801", "ok 0801 c20100"},
          {"RedfishEthernetInterface", "da0106 188580808010", "ok da0102 1805"},
          {"UpsertRedfishEthernetInterfacesResponse", "", "ok"},
          {"UpsertRedfishComputerSystemResponse", "", "ok"},
      });
}

}  // namespace
}  // namespace velmora::pb
