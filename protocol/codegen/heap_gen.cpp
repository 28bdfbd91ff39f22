// The heap memory of a decoded message: for every message a member
//   size_t heap_bytes() const;
// that adds up what its fields hold beyond the struct itself (protocol/runtime/heap_bytes.h
// counts each kind of member), so that a server can charge a request at what it costs once
// decoded rather than at its encoded size.

#include "protocol/codegen/emit.h"
#include "protocol/codegen/extension.h"
#include "protocol/codegen/model.h"
#include "protocol/codegen/names.h"

namespace velmora::codegen {
namespace {

using F = gp::FieldDescriptor;

// Whether a member of this field can hold heap memory (scalars held in place never do).
bool may_allocate(const F* f) {
  return f->is_repeated() || f->cpp_type() == F::CPPTYPE_STRING ||
         f->cpp_type() == F::CPPTYPE_MESSAGE;
}

class HeapExtension final : public Extension {
 public:
  void source_includes(const gp::FileDescriptor*, std::string& out) override {
    out += "#include \"protocol/runtime/heap_bytes.h\"\n";
  }
  void struct_members(const gp::Descriptor*, const FileModel&, std::string& out) override {
    put(out, "  // Heap bytes the message holds beyond its own object.\n");
    put(out, "  size_t heap_bytes() const;\n");
  }
  void source_definitions(const gp::Descriptor* m, const FileModel& model,
                          std::string& out) override {
    std::string body;
    for (const F* f : plain_fields(m)) {
      if (may_allocate(f))
        put(body, "  n += ::velmora::pb::heap_bytes(this->{});\n", member_name(f));
    }
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      put(body, "  n += ::velmora::pb::heap_bytes(this->{}.value);\n",
          cpp_ident(m->oneof_decl(i)->name()));
    }
    if (model.keep_unknown.contains(m)) {
      put(body, "  n += ::velmora::pb::heap_bytes(this->{});\n", kUnknownFieldsMember);
    }
    put(out, "namespace {} {{\n", type_ns(m));
    if (body.empty()) {
      put(out, "size_t {}::heap_bytes() const {{ return 0; }}\n", m->name());
    } else {
      put(out, "size_t {}::heap_bytes() const {{\n  size_t n = 0;\n{}  return n;\n}}\n", m->name(),
          body);
    }
    put(out, "}}  // namespace {}\n\n", type_ns(m));
  }
};

HeapExtension heap_extension;

}  // namespace
}  // namespace velmora::codegen
