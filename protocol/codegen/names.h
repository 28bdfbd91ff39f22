#pragma once

// How schema names become C++ names and error-context names.

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::codegen {

namespace gp = google::protobuf;

// Splits an identifier into words the way the Rust `heck` crate does (lower-to-upper
// boundaries, an upper-case run followed by a lower-case letter starts a new word,
// non-alphanumerics separate), so "DHCPv4" gives "DHC", "Pv4".
std::vector<std::string> split_words(std::string_view name);
// "DHCPv4" -> "DhcPv4", "VLAN" -> "Vlan", "message_type" -> "MessageType".
std::string upper_camel(std::string_view name);
// "NetworkRequest" -> "network_request".
std::string snake_case(std::string_view name);

// A C++ identifier for a schema name: keywords (and names that clash with the generated
// members) get a trailing underscore.
std::string cpp_ident(std::string_view name);

// "velmora.agent.v2" -> "velmora::agent::v2".
std::string package_ns(const gp::FileDescriptor* file);
// The namespace a type lives in: its package, then snake_case(parent) per enclosing message.
std::string scope_ns(const gp::Descriptor* containing, const gp::FileDescriptor* file);
std::string type_ns(const gp::Descriptor* message);
std::string type_ns(const gp::EnumDescriptor* e);
// Fully qualified, with leading "::".
std::string qualified(const gp::Descriptor* message);
std::string qualified(const gp::EnumDescriptor* e);
// Namespace holding the message's own nested types and oneofs: type_ns + snake_case(name).
std::string inner_ns(const gp::Descriptor* message);

// The name a message has in decode error context entries.
std::string context_name(const gp::Descriptor* message);
// Field name in context entries ("type" stays "type").
std::string context_field(std::string_view name);

// "foo/bar.proto" -> "foo/bar".
std::string file_stem(const gp::FileDescriptor* file);

}  // namespace velmora::codegen
