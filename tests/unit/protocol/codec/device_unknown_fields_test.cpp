// The store's device record is written back whole after the server changed a few fields, so
// it keeps the fields of a newer store schema, at every level, byte for byte; the store's
// other messages drop them.

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"
#include "velmora/store/v1/device.vpb.h"

namespace velmora::store::v1 {
namespace {

using velmora::pb::testing::hex;
using velmora::pb::testing::unhex;

std::string delimited(unsigned char key, const std::string& payload) {
  return std::string(1, static_cast<char>(key)) +
         std::string(1, static_cast<char>(payload.size())) + payload;
}

// A device as a newer store encodes it: the defined fields in number order, each record's
// undefined fields after its own.
std::string device_bytes(std::string name) {
  std::string nic = unhex("0801") + unhex("c80c01");               // auto_neg, + field 201
  std::string created_at = unhex("0880e2cfaa06") + unhex("4805");  // seconds, + field 9
  std::string entry = delimited(0x0a, "eth0") + delimited(0x12, "aa:bb");
  return delimited(0x0a, "dev-1") + delimited(0x12, "agent-1") + delimited(0x7a, nic) +
         unhex("82 01") + std::string(1, static_cast<char>(entry.size())) + entry + unhex("a2 01") +
         std::string(1, static_cast<char>(name.size())) + name + unhex("c2 01 04") + "acct" +
         unhex("e2 01") + std::string(1, static_cast<char>(created_at.size())) + created_at +
         unhex("d2 05 03 00 ff 41") + unhex("dd 05 01 02 03 04") + unhex("e0 05 01");
}

TEST(DeviceUnknownFieldsTest, DecodeEncodeIsByteForByte) {
  const std::string input = device_bytes("rack-7");
  auto device = Device::decode(input);
  ASSERT_TRUE(device.has_value()) << device.error().text();
  EXPECT_EQ(device->name, "rack-7");
  EXPECT_EQ(hex(device->unknown_fields), "d2050300ff41dd0501020304e00501");
  ASSERT_EQ(device->redfish_ethernet_interfaces.size(), 1u);
  EXPECT_EQ(hex(device->redfish_ethernet_interfaces[0].unknown_fields), "c80c01");
  EXPECT_EQ(hex(device->created_at->unknown_fields), "4805");
  EXPECT_EQ(hex(device->encode_to_string()), hex(input));

  // A changed field and a copy keep them too.
  Device renamed = *device;
  renamed.name = "web-01";
  EXPECT_EQ(hex(renamed.encode_to_string()), hex(device_bytes("web-01")));

  UpdateDeviceRequest update;
  update.device = std::move(renamed);
  EXPECT_EQ(hex(update.encode_to_string()), hex(delimited(0x0a, device_bytes("web-01"))));
}

TEST(DeviceUnknownFieldsTest, OtherStoreMessagesDropThem) {
  auto filter = DeviceFilter::decode(unhex("9201 03 61 62 63 d20501 00"));
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(hex(filter->encode_to_string()), "920103616263");
  // The response that carries devices drops its own, the devices in it keep theirs.
  std::string device = device_bytes("rack-7");
  std::string reply = delimited(0x0a, device) + unhex("f80101");
  auto decoded = FindDevicesResponse::decode(reply);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(hex(decoded->encode_to_string()), hex(delimited(0x0a, device)));
}

}  // namespace
}  // namespace velmora::store::v1
