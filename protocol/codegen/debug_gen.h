#pragma once

// Emits the debug rendering of messages: for every message a free function
//   void debug_fmt(const Msg& message, std::string& out);
// in the message's namespace (found by argument-dependent lookup), which appends the
// one-line text in the style of Rust's `{:?}` of the prost-generated type. The runtime
// side is protocol/runtime/debug_text.h (`velmora::pb::debug_text(message)`).
//
// debug_gen.cpp registers an Extension (extension.h) that places these texts for every
// message of every file and fills the registry's `debug` entry; nothing needs to call the
// functions below by hand. Every text returned here opens and closes its own namespace,
// so it belongs at file scope, outside any namespace.

#include <google/protobuf/descriptor.h>

#include <string>

namespace velmora::codegen {

// `#include` lines the generated source needs for the definitions.
std::string debug_source_includes();

// Declaration of `debug_fmt` for the message, for the generated header (after the struct
// is declared). Empty for map entries.
std::string debug_decl(const google::protobuf::Descriptor* message);

// Definition of `debug_fmt` for the message, for the generated source. Empty for map
// entries.
std::string debug_def(const google::protobuf::Descriptor* message);

// The expression for the `debug` entry of the message registry (`MessageOps::debug`).
std::string debug_registry_entry(const google::protobuf::Descriptor* message);

// The name a value of the enumeration shows in debug text: the Rust variant name, the
// upper camel case of the value name with the enum's own name stripped as a prefix
// ("RILED_Blinking" -> "RiledBlinking").
std::string debug_enum_value_name(const google::protobuf::EnumValueDescriptor* value);

}  // namespace velmora::codegen
