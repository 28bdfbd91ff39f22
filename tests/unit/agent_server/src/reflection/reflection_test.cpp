// The reflection answers over the agent server's embedded schema.

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_server/src/reflection/reflection_service.h"
#include "protocol/reflection/reflection.h"

namespace velmora::reflection {
namespace {

using Request = v1::ServerReflectionRequest;
using Response = v1::ServerReflectionResponse;

Request by_file(std::string name, std::string host = "") {
  Request r;
  r.host = std::move(host);
  r.message_request.set_file_by_filename(std::move(name));
  return r;
}
Request by_symbol(std::string symbol, std::string host = "") {
  Request r;
  r.host = std::move(host);
  r.message_request.set_file_containing_symbol(std::move(symbol));
  return r;
}
Request by_extension(std::string type, int32_t number) {
  Request r;
  r.message_request.set_file_containing_extension(v1::ExtensionRequest{std::move(type), number});
  return r;
}
Request extension_numbers(std::string type, std::string host = "") {
  Request r;
  r.host = std::move(host);
  r.message_request.set_all_extension_numbers_of_type(std::move(type));
  return r;
}
Request list_services(std::string value = "", std::string host = "") {
  Request r;
  r.host = std::move(host);
  r.message_request.set_list_services(std::move(value));
  return r;
}

const Reflection& service() {
  static const Reflection reflection = [] {
    auto built = velmora_agent_server::build_reflection_service();
    EXPECT_TRUE(built.has_value()) << built.error();
    return std::move(*built);
  }();
  return reflection;
}

// The name of the one file an answer carries, read back with libprotobuf.
std::string answered_file(const Response& response) {
  const auto* files = response.message_response.file_descriptor_response();
  if (files == nullptr) return "<not a file answer>";
  if (files->file_descriptor_proto.size() != 1) return "<not one file>";
  google::protobuf::FileDescriptorProto proto;
  if (!proto.ParseFromString(files->file_descriptor_proto[0])) return "<unparsable>";
  return proto.name();
}

TEST(ReflectionAnswer, ListsExactlyTheTwoNamedServices) {
  auto response = service().answer(list_services("*"));
  ASSERT_TRUE(response.has_value());
  const auto* list = response->message_response.list_services_response();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (const auto& s : list->service) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"velmora.agent.v2.Agent",
                                             "grpc.reflection.v1.ServerReflection"}));
}

struct SymbolCase {
  const char* symbol;
  const char* file;
};

class FileContainingSymbol : public testing::TestWithParam<SymbolCase> {};

TEST_P(FileContainingSymbol, AnswersTheDefiningFile) {
  auto response = service().answer(by_symbol(GetParam().symbol));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(answered_file(*response), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, FileContainingSymbol,
    testing::Values(
        SymbolCase{"velmora.agent.v2.StartupRequest", "velmora/agent/v2/startup.proto"},
        SymbolCase{"velmora.agent.v2.RedfishEthernetInterface.DHCPv4",
                   "velmora/agent/v2/redfish_ethernet_interface.proto"},
        SymbolCase{"velmora.agent.v2.StartupRequest.MacAddrByInterfaceEntry",
                   "velmora/agent/v2/startup.proto"},
        SymbolCase{"velmora.agent.v2.TunnelRpcRequest.device_id", "velmora/agent/v2/tunnel.proto"},
        SymbolCase{"velmora.agent.v2.RedfishEthernetInterface.VLAN.vlan_id",
                   "velmora/agent/v2/redfish_ethernet_interface.proto"},
        SymbolCase{"velmora.agent.v2.TunnelAgentToServer.message_type",
                   "velmora/agent/v2/tunnel.proto"},
        SymbolCase{"velmora.agent.v2.ChassisType", "velmora/agent/v2/enums.proto"},
        SymbolCase{"velmora.agent.v2.ChassisType.CT_Blade", "velmora/agent/v2/enums.proto"},
        SymbolCase{"velmora.agent.v2.NetworkRequest.Http.Method",
                   "velmora/agent/v2/commands.proto"},
        SymbolCase{"velmora.agent.v2.NetworkRequest.Http.Method.Head",
                   "velmora/agent/v2/commands.proto"},
        SymbolCase{"velmora.agent.v2.Agent", "velmora/agent/v2/agent.proto"},
        SymbolCase{"velmora.agent.v2.Agent.Startup", "velmora/agent/v2/agent.proto"},
        SymbolCase{"velmora.store.v1.Store", "velmora/store/v1/store_service.proto"},
        SymbolCase{"velmora.reconfig.v1.Reconfig.ReconfigureDevice",
                   "velmora/reconfig/v1/reconfig.proto"},
        SymbolCase{"google.protobuf.Timestamp", "google/protobuf/timestamp.proto"},
        SymbolCase{"google.rpc.Status.details", "google/rpc/status.proto"},
        SymbolCase{"grpc.reflection.v1.ServerReflection", "reflection_v1.proto"},
        SymbolCase{"grpc.reflection.v1.ServerReflection.ServerReflectionInfo",
                   "reflection_v1.proto"},
        SymbolCase{"grpc.reflection.v1.ServerReflectionRequest.message_request",
                   "reflection_v1.proto"}));

struct ErrorCase {
  const char* name;
  Request request;
  grpc::Code code;
  const char* message;
};

class ReflectionErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReflectionErrors, EndTheStreamWithTheStatus) {
  auto response = service().answer(GetParam().request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, GetParam().code);
  EXPECT_EQ(response.error().message, GetParam().message);
  EXPECT_TRUE(response.error().details.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReflectionErrors,
    testing::Values(
        ErrorCase{"UnknownFile", by_file("velmora/agent/v2/missing.proto", "host.example"),
                  grpc::Code::kNotFound, "file 'velmora/agent/v2/missing.proto' not found"},
        // Files go by the name they were compiled under, not the path on disk.
        ErrorCase{"DiskPathOfReflectionFile",
                  by_file("grpc/reflection/v1/reflection.proto", "host.example"),
                  grpc::Code::kNotFound, "file 'grpc/reflection/v1/reflection.proto' not found"},
        ErrorCase{"EmptyFileName", by_file("", "host.example"), grpc::Code::kNotFound,
                  "file '' not found"},
        ErrorCase{"UnknownSymbol", by_symbol("velmora.agent.v2.Nothing", "host.example"),
                  grpc::Code::kNotFound, "symbol 'velmora.agent.v2.Nothing' not found"},
        // Enum values live under their enum, not beside it as in C++.
        ErrorCase{"EnumValueOutsideItsEnum", by_symbol("velmora.agent.v2.CT_Blade", "host.example"),
                  grpc::Code::kNotFound, "symbol 'velmora.agent.v2.CT_Blade' not found"},
        ErrorCase{"PackageIsNoSymbol", by_symbol("velmora.agent.v2", "host.example"),
                  grpc::Code::kNotFound, "symbol 'velmora.agent.v2' not found"},
        ErrorCase{"LeadingDot", by_symbol(".velmora.agent.v2.Agent", "host.example"),
                  grpc::Code::kNotFound, "symbol '.velmora.agent.v2.Agent' not found"},
        ErrorCase{"MethodPath", by_symbol("velmora.agent.v2.Agent/Startup", "host.example"),
                  grpc::Code::kNotFound, "symbol 'velmora.agent.v2.Agent/Startup' not found"},
        ErrorCase{"Extension", by_extension("velmora.agent.v2.StartupRequest", 100),
                  grpc::Code::kNotFound, "extensions are not supported"},
        ErrorCase{"NoKind", Request{"host.example", {}}, grpc::Code::kInvalidArgument,
                  "invalid MessageRequest"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReflectionAnswer, FileByNameAnswersThatFileAloneAsEncodedInTheSet) {
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(
      set.ParseFromString(std::string(velmora_agent_server::embedded::schema_descriptor_set())));
  for (const auto& file : set.file()) {
    SCOPED_TRACE(file.name());
    auto response = service().answer(by_file(file.name()));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    const auto* files = response->message_response.file_descriptor_response();
    ASSERT_NE(files, nullptr);
    // Dependencies are not added: a client asks for each by name.
    ASSERT_EQ(files->file_descriptor_proto.size(), 1u);
    EXPECT_EQ(files->file_descriptor_proto[0], file.SerializeAsString());
  }
}

// Every element libprotobuf finds in the embedded sets, named by the reflection rules.
void expected_symbols(const google::protobuf::DescriptorProto& message, const std::string& scope,
                      const std::string& file, std::map<std::string, std::string>& out) {
  const std::string full = scope + "." + message.name();
  out[full] = file;
  for (const auto& nested : message.nested_type()) expected_symbols(nested, full, file, out);
  for (const auto& e : message.enum_type()) {
    out[full + "." + e.name()] = file;
    for (const auto& v : e.value()) out[full + "." + e.name() + "." + v.name()] = file;
  }
  for (const auto& f : message.field()) out[full + "." + f.name()] = file;
  for (const auto& o : message.oneof_decl()) out[full + "." + o.name()] = file;
}

TEST(ReflectionAnswer, EverySymbolOfTheEmbeddedSetsIsFoundInItsFile) {
  std::map<std::string, std::string> expected;
  for (auto bytes : {velmora_agent_server::embedded::schema_descriptor_set(),
                     velmora_agent_server::embedded::reflection_v1_descriptor_set()}) {
    google::protobuf::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(std::string(bytes)));
    for (const auto& file : set.file()) {
      const std::string& pkg = file.package();  // every file of ours has a package
      for (const auto& m : file.message_type()) expected_symbols(m, pkg, file.name(), expected);
      for (const auto& e : file.enum_type()) {
        expected[pkg + "." + e.name()] = file.name();
        for (const auto& v : e.value())
          expected[pkg + "." + e.name() + "." + v.name()] = file.name();
      }
      for (const auto& svc : file.service()) {
        expected[pkg + "." + svc.name()] = file.name();
        for (const auto& m : svc.method())
          expected[pkg + "." + svc.name() + "." + m.name()] = file.name();
      }
    }
  }
  EXPECT_EQ(service().index().symbol_count(), expected.size());
  for (const auto& [symbol, file] : expected) {
    const auto* found = service().index().file_containing_symbol(symbol);
    ASSERT_NE(found, nullptr) << symbol;
    EXPECT_EQ(found->name, file) << symbol;
  }
}

TEST(ReflectionAnswer, ReflectionFileIsRegisteredUnderItsOwnName) {
  auto response = service().answer(by_file("reflection_v1.proto"));
  ASSERT_TRUE(response.has_value());
  const auto& files = *response->message_response.file_descriptor_response();
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(files.file_descriptor_proto.at(0)));
  EXPECT_EQ(proto.package(), "grpc.reflection.v1");
  ASSERT_EQ(proto.service_size(), 1);
  EXPECT_EQ(proto.service(0).method(0).name(), "ServerReflectionInfo");
  EXPECT_TRUE(proto.service(0).method(0).client_streaming());
  EXPECT_TRUE(proto.service(0).method(0).server_streaming());
  EXPECT_TRUE(proto.has_source_code_info());
}

TEST(ReflectionAnswer, AllExtensionNumbersIsAnEmptyAnswer) {
  auto response = service().answer(extension_numbers("velmora.agent.v2.StartupRequest"));
  ASSERT_TRUE(response.has_value());
  const auto* numbers = response->message_response.all_extension_numbers_response();
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(*numbers, v1::ExtensionNumberResponse{});
  // Encoded as the member's key and an empty length, after the echoed request.
  EXPECT_TRUE(response->encode_to_string().ends_with(std::string("\x2a\x00", 2)));
}

TEST(ReflectionAnswer, EchoesHostAndRequest) {
  const Request cases[] = {
      list_services("", "reflect.example:3004"),
      by_file("velmora/agent/v2/noop.proto", "h"),
      by_symbol("velmora.agent.v2.Agent"),
      extension_numbers("x.Y", "with host"),
  };
  for (const auto& req : cases) {
    auto response = service().answer(req);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->valid_host, req.host);
    ASSERT_TRUE(response->original_request.has_value());
    EXPECT_EQ(*response->original_request, req);
  }
}

// The whole exchange on the wire, byte for byte, for a list request with a host.
TEST(ReflectionAnswer, EncodedListAnswer) {
  const std::string request_bytes("\x0a\x01h\x3a\x01*", 6);
  auto response = service().answer(std::string_view(request_bytes));
  ASSERT_TRUE(response.has_value());
  std::string expected(
      "\x0a\x01h"                   // valid_host
      "\x12\x06\x0a\x01h\x3a\x01*"  // original_request
      "\x32\x41"                    // list_services_response
      "\x0a\x18\x0a\x16velmora.agent.v2.Agent"
      "\x0a\x25\x0a\x23grpc.reflection.v1.ServerReflection");
  EXPECT_EQ(*response, expected);
}

TEST(ReflectionAnswer, EncodedRequestThatDoesNotDecodeIsInternal) {
  auto response = service().answer(std::string_view("\x3a\x01\xff", 3));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, grpc::Code::kInternal);
  EXPECT_EQ(response.error().message,
            "failed to decode Protobuf message: ServerReflectionRequest.message_request: "
            "invalid string value: data is not UTF-8 encoded");
}

TEST(ReflectionAnswer, EmptyRequestHasNoKind) {
  auto response = service().answer(std::string_view());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), grpc::Status(grpc::Code::kInvalidArgument, "invalid MessageRequest"));
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedSets, AreTheFilesProtocWrote) {
  EXPECT_EQ(velmora_agent_server::embedded::schema_descriptor_set(),
            read_file(VELMORA_SCHEMA_SET_FILE));
  EXPECT_EQ(velmora_agent_server::embedded::reflection_v1_descriptor_set(),
            read_file(VELMORA_REFLECTION_SET_FILE));
}

TEST(EmbeddedSets, ParseAsDescriptorSets) {
  google::protobuf::FileDescriptorSet schema;
  ASSERT_TRUE(
      schema.ParseFromString(std::string(velmora_agent_server::embedded::schema_descriptor_set())));
  std::vector<std::string> names;
  for (const auto& file : schema.file()) names.push_back(file.name());
  EXPECT_NE(std::find(names.begin(), names.end(), "velmora/agent/v2/agent.proto"), names.end());
  // Imports are included, so every dependency is answerable.
  for (const auto& file : schema.file())
    for (const auto& dep : file.dependency())
      EXPECT_NE(std::find(names.begin(), names.end(), dep), names.end()) << dep;

  google::protobuf::FileDescriptorSet own;
  ASSERT_TRUE(own.ParseFromString(
      std::string(velmora_agent_server::embedded::reflection_v1_descriptor_set())));
  ASSERT_EQ(own.file_size(), 1);
  EXPECT_EQ(own.file(0).name(), "reflection_v1.proto");
  EXPECT_EQ(own.file(0).dependency_size(), 0);
}

}  // namespace
}  // namespace velmora::reflection
