#pragma once

// Hooks through which further emitters (the JSON mapping, the debug text) add to what the
// generator writes for every message. An emitter defines one static Extension object in its
// own .cpp file; every .cpp of this folder is linked into the plugin, so it registers itself.

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "protocol/codegen/model.h"

namespace velmora::codegen {

namespace gp = google::protobuf;

// Initialisers of the optional MessageOps entries, each a function name or "nullptr".
struct RegistryOps {
  std::string debug = "nullptr";
  std::string json_read = "nullptr";
  std::string json_write = "nullptr";
};

class Extension {
 public:
  Extension();
  virtual ~Extension() = default;
  // #include lines for the .vpb.h / .vpb.cc of one .proto file.
  virtual void header_includes(const gp::FileDescriptor* file, std::string& out) {}
  virtual void source_includes(const gp::FileDescriptor* file, std::string& out) {}
  // Member declarations inside the message's struct.
  virtual void struct_members(const gp::Descriptor* message, const FileModel& model,
                              std::string& out) {}
  // Declarations after the message's struct, at global scope (open your own namespace).
  virtual void header_after(const gp::Descriptor* message, const FileModel& model,
                            std::string& out) {}
  // Definitions in the .vpb.cc, at global scope.
  virtual void source_definitions(const gp::Descriptor* message, const FileModel& model,
                                  std::string& out) {}
  // The registry: extra includes/definitions (global scope) and the entries of one type.
  virtual void registry_definitions(const std::vector<const gp::FileDescriptor*>& files,
                                    std::string& out) {}
  virtual void registry_ops(const gp::Descriptor* message, RegistryOps& ops) {}
};

std::vector<Extension*>& extensions();

}  // namespace velmora::codegen
