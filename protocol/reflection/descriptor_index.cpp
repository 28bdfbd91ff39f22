/*
 * Builds lookup tables from encoded descriptor sets without parsing them into protobuf objects.
 * add_set splits the set and then each file with read_element, and hands each new file to a
 * SymbolCollector, which descends through messages, enums and services and gathers their dotted
 * names. Results wait in a staged list and enter the index once the whole set has been read. Child
 * elements are views into the caller's buffer, which must stay alive during the call; the index
 * itself keeps copies.
 */
#include "protocol/reflection/descriptor_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/text/utf8.h"
#include "protocol/runtime/wire.h"

namespace velmora::reflection {

namespace {

namespace pb = velmora::pb;

// Field numbers of google/protobuf/descriptor.proto that carry the names we index.
namespace fields {
// A number has meaning only within its enclosing element: 2 is the package in a file, a field in a
// message and a value in an enum.
constexpr uint32_t kSetFile = 1;
constexpr uint32_t kFileName = 1, kFilePackage = 2, kFileMessage = 4, kFileEnum = 5,
                   kFileService = 6;
constexpr uint32_t kMessageName = 1, kMessageField = 2, kMessageNested = 3, kMessageEnum = 4,
                   kMessageOneof = 8;
constexpr uint32_t kEnumName = 1, kEnumValue = 2;
constexpr uint32_t kServiceName = 1, kServiceMethod = 2;
constexpr uint32_t kName = 1;  // field, oneof, enum value and method names
}  // namespace fields

// Deeper nesting than this is refused rather than walked (no schema comes close).
constexpr int kMaxMessageDepth = 100;

// One descriptor element: its name (when present) and the raw bytes of selected child fields.
struct Element {
  // Left unset when the field is absent, which callers treat as an error; a name that is present
  // but empty still counts as a name.
  std::optional<std::string> name;
  // The views point into the bytes given to read_element, grouped by field number and kept in wire
  // order.
  std::map<uint32_t, std::vector<std::string_view>> children;
};

// Reads one element's name field and the listed child fields; everything else is skipped.
std::expected<Element, std::string> read_element(std::string_view bytes, uint32_t name_field,
                                                 std::initializer_list<uint32_t> child_fields) {
  Element out;
  pb::Reader reader(bytes);
  // The reader is captured by reference, so the text is that of the error present when bad() is
  // called, not when it is defined.
  auto bad = [&reader] { return std::unexpected(reader.error.text()); };
  while (reader.p < reader.end) {
    uint32_t field = 0;
    uint32_t wire_type = 0;
    if (!reader.key(field, wire_type)) return bad();
    if (field == name_field) {
      if (!reader.expect(wire_type, pb::kLengthDelimited)) return bad();
      std::string name;
      if (!reader.read_string(name)) return bad();
      out.name = std::move(name);  // a repeated string field keeps its last value
    } else if (std::find(child_fields.begin(), child_fields.end(), field) != child_fields.end()) {
      if (!reader.expect(wire_type, pb::kLengthDelimited)) return bad();
      const uint8_t* limit = nullptr;
      if (!reader.length(limit)) return bad();
      // Only the payload's bounds are recorded. Its content is decoded later, when the view is
      // itself passed to read_element, so damage inside a child is not noticed here.
      out.children[field].emplace_back(reinterpret_cast<const char*>(reader.p),
                                       static_cast<size_t>(limit - reader.p));
      // Steps over the payload so that the loop resumes at the next key of this element rather
      // than inside the child.
      reader.p = limit;
    } else if (!reader.skip(wire_type, field, pb::kRecursionLimit)) {
      return bad();
    }
  }
  return out;
}

// The span refers to the vector inside the element, so the element must outlive it. An absent
// field gives an empty span, and loops over it do nothing.
std::span<const std::string_view> children(const Element& element, uint32_t field) {
  auto it = element.children.find(field);
  if (it == element.children.end()) return {};
  return it->second;
}

// Without a scope the bare name is returned, so a file with no package gets "Outer" and not
// ".Outer"; otherwise "pkg" and "Outer" give "pkg.Outer".
std::string join(std::string_view scope, std::string_view name) {
  if (scope.empty()) return std::string(name);
  std::string out;
  out.reserve(scope.size() + 1 + name.size());
  out.append(scope).push_back('.');
  out.append(name);
  return out;
}

// Collects the symbols of one file in definition order.
class SymbolCollector {
 public:
  // Keeps a view of the file name for error texts, so the string behind it must outlive the
  // collector.
  explicit SymbolCollector(std::string_view file) : file_(file) {}

  // Stops at the first error. The lists may then be partly filled, and add_set drops them along
  // with the collector.
  std::expected<void, std::string> file(const Element& file, std::string_view package) {
    for (auto bytes : children(file, fields::kFileMessage))
      if (auto ok = message(bytes, package, 0); !ok) return ok;
    for (auto bytes : children(file, fields::kFileEnum))
      if (auto ok = enumeration(bytes, package); !ok) return ok;
    for (auto bytes : children(file, fields::kFileService))
      if (auto ok = service(bytes, package); !ok) return ok;
    return {};
  }

  std::vector<std::string> symbols;
  std::vector<std::string> services;

 private:
  // Fills out only on success. The name is returned as a copy, so out still holds its own name and
  // the child views that the caller goes on to walk.
  std::expected<std::string, std::string> named(std::string_view bytes, uint32_t name_field,
                                                std::initializer_list<uint32_t> child_fields,
                                                std::string_view what, Element& out) {
    auto element = read_element(bytes, name_field, child_fields);
    if (!element) return std::unexpected(fmt::format("{} in file '{}'", element.error(), file_));
    if (!element->name)
      return std::unexpected(fmt::format("{} without a name in file '{}'", what, file_));
    out = std::move(*element);
    return *out.name;
  }

  std::expected<void, std::string> leaf(std::string_view bytes, std::string_view scope,
                                        std::string_view what) {
    Element element;
    auto name = named(bytes, fields::kName, {}, what, element);
    if (!name) return std::unexpected(std::move(name.error()));
    symbols.push_back(join(scope, *name));
    return {};
  }

  std::expected<void, std::string> message(std::string_view bytes, std::string_view scope,
                                           int depth) {
    // Top-level messages have depth 0, so depths 0 to 99 are accepted and the 101st level is
    // refused. This bounds the recursion, and with it the stack, whatever the input holds.
    if (depth >= kMaxMessageDepth)
      return std::unexpected(fmt::format("messages nested too deeply in file '{}'", file_));
    Element element;
    auto name = named(bytes, fields::kMessageName,
                      {fields::kMessageField, fields::kMessageNested, fields::kMessageEnum,
                       fields::kMessageOneof},
                      "a message", element);
    if (!name) return std::unexpected(std::move(name.error()));
    // The full name becomes the scope of everything inside: field id of Inner in Outer in package
    // pkg is recorded as "pkg.Outer.Inner.id".
    const std::string full = join(scope, *name);
    symbols.push_back(full);
    for (auto nested : children(element, fields::kMessageNested))
      if (auto ok = message(nested, full, depth + 1); !ok) return ok;
    for (auto nested : children(element, fields::kMessageEnum))
      if (auto ok = enumeration(nested, full); !ok) return ok;
    for (auto field : children(element, fields::kMessageField))
      if (auto ok = leaf(field, full, "a field"); !ok) return ok;
    for (auto oneof : children(element, fields::kMessageOneof))
      if (auto ok = leaf(oneof, full, "a oneof"); !ok) return ok;
    return {};
  }

  std::expected<void, std::string> enumeration(std::string_view bytes, std::string_view scope) {
    Element element;
    auto name = named(bytes, fields::kEnumName, {fields::kEnumValue}, "an enum", element);
    if (!name) return std::unexpected(std::move(name.error()));
    // Because this is also the scope of the values, RED of enum Color in package pkg becomes
    // "pkg.Color.RED", not "pkg.RED".
    const std::string full = join(scope, *name);
    symbols.push_back(full);
    // Values are scoped under their enum, unlike protobuf's own C++ scoping.
    for (auto value : children(element, fields::kEnumValue))
      if (auto ok = leaf(value, full, "an enum value"); !ok) return ok;
    return {};
  }

  std::expected<void, std::string> service(std::string_view bytes, std::string_view scope) {
    Element element;
    auto name = named(bytes, fields::kServiceName, {fields::kServiceMethod}, "a service", element);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::string full = join(scope, *name);
    symbols.push_back(full);
    // A service goes into both lists: symbols serves lookup by name, services the listing. Its
    // methods are entered as symbols alone.
    services.push_back(full);
    for (auto method : children(element, fields::kServiceMethod))
      if (auto ok = leaf(method, full, "a method"); !ok) return ok;
    return {};
  }

  std::string_view file_;
};

struct StagedFile {
  DescriptorFile file;
  std::vector<std::string> symbols;
  std::vector<std::string> services;
};

}  // namespace

std::expected<void, std::string> DescriptorIndex::add_set(std::string_view encoded_set) {
  auto fail = [](std::string why) {
    return std::unexpected("invalid file descriptor set: " + std::move(why));
  };
  // A set has no name; field 0 never occurs on the wire.
  auto set = read_element(encoded_set, /*name_field=*/0, {fields::kSetFile});
  if (!set) return fail(std::move(set.error()));

  // Everything is read before anything is added, so a bad set changes nothing.
  std::vector<StagedFile> staged;
  // Catches a name repeated within this set, which file_index_ cannot show yet because it is not
  // updated until the staged files are added.
  std::map<std::string, bool, std::less<>> seen;
  for (auto bytes : children(*set, fields::kSetFile)) {
    auto file = read_element(
        bytes, fields::kFileName,
        {fields::kFilePackage, fields::kFileMessage, fields::kFileEnum, fields::kFileService});
    if (!file) return fail(std::move(file.error()));
    if (!file->name) return fail("a file has no name");
    const std::string& name = *file->name;
    // A known file is skipped before its symbols are collected, so errors inside its messages,
    // enums or services do not fail the set.
    if (file_index_.contains(name) || seen.contains(name)) continue;
    seen.emplace(name, true);

    // Like any string field, the last occurrence of the package counts.
    auto packages = children(*file, fields::kFilePackage);
    const std::string_view package = packages.empty() ? std::string_view() : packages.back();
    // The package was gathered as raw child bytes and has not passed through read_string as the
    // names have, so it is checked here before it prefixes any symbol.
    if (!text::valid_utf8(package))
      return fail(fmt::format("file '{}' has a package that is not UTF-8", name));
    SymbolCollector collector(name);
    if (auto ok = collector.file(*file, package); !ok) return fail(std::move(ok.error()));
    staged.push_back(StagedFile{DescriptorFile{name, std::string(bytes)},
                                std::move(collector.symbols), std::move(collector.services)});
  }

  for (auto& entry : staged) {
    // Taken before the push_back below, so it is the position this file will get: with two files
    // present, the next has index 2. The tables store positions because growth of files_ can move
    // its elements.
    const size_t index = files_.size();
    // The name must be copied here, before entry.file is moved into files_. Duplicates were
    // filtered out above, so the emplace does insert.
    file_index_.emplace(entry.file.name, index);
    for (auto& symbol : entry.symbols) symbols_.insert_or_assign(std::move(symbol), index);
    for (auto& service : entry.services) services_.push_back(std::move(service));
    files_.push_back(std::move(entry.file));
  }
  return {};
}

// The pointer refers to an element of files_, so a later add_set that adds files can invalidate
// it.
const DescriptorFile* DescriptorIndex::file_by_name(std::string_view name) const {
  auto it = file_index_.find(name);
  return it == file_index_.end() ? nullptr : &files_[it->second];
}

// Matches the exact dotted name as collected, without a leading dot. Fields, oneofs, enum values
// and methods are found as well as types, and the same limit on the pointer's lifetime applies.
const DescriptorFile* DescriptorIndex::file_containing_symbol(std::string_view symbol) const {
  auto it = symbols_.find(symbol);
  return it == symbols_.end() ? nullptr : &files_[it->second];
}

}  // namespace velmora::reflection
