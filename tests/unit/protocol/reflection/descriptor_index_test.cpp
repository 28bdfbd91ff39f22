// The file and symbol tables over hand-made descriptor sets (built with libprotobuf).

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/reflection/descriptor_index.h"
#include "protocol/reflection/reflection.h"

namespace velmora::reflection {
namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

// The name is set even when it is empty, so it is then encoded as a present field of length zero.
// An empty package is left unset, which gives a file without a package.
FileDescriptorProto file(std::string name, std::string package) {
  FileDescriptorProto f;
  f.set_name(std::move(name));
  if (!package.empty()) f.set_package(std::move(package));
  return f;
}

// Files are encoded in the order given and duplicates are kept, so a test decides which definition
// the index meets first.
std::string set_of(std::initializer_list<FileDescriptorProto> files) {
  FileDescriptorSet set;
  for (const auto& f : files) *set.add_file() = f;
  return set.SerializeAsString();
}

// One file with one of every kind of element.
FileDescriptorProto full_file() {
  auto f = file("full.proto", "pkg.v1");
  // Elements carry names and nothing else: the field has no number or type, and no field belongs
  // to the oneof. That is enough for the index, which takes these files without such details. The
  // tree holds eleven named elements, and set_with_unnamed reaches them by position 0, so a new
  // element must not be put in front of an existing one.
  auto* outer = f.add_message_type();
  outer->set_name("Outer");
  outer->add_field()->set_name("id");
  outer->add_oneof_decl()->set_name("choice");
  auto* inner = outer->add_nested_type();
  inner->set_name("Inner");
  inner->add_field()->set_name("deep");
  auto* inner_enum = inner->add_enum_type();
  inner_enum->set_name("Mode");
  inner_enum->add_value()->set_name("MODE_A");
  auto* top_enum = f.add_enum_type();
  top_enum->set_name("Color");
  top_enum->add_value()->set_name("RED");
  auto* service = f.add_service();
  service->set_name("Paint");
  service->add_method()->set_name("Brush");
  return f;
}

// Gives null for a symbol that is not indexed. Tests that read the name directly from the result
// rely on the symbol being there.
const DescriptorFile* by_symbol(const DescriptorIndex& index, std::string_view symbol) {
  return index.file_containing_symbol(symbol);
}

TEST(DescriptorIndex, IndexesEveryKindOfElementUnderItsScope) {
  DescriptorIndex index;
  ASSERT_TRUE(index.add_set(set_of({full_file()})).has_value());
  const char* symbols[] = {
      "pkg.v1.Outer",
      "pkg.v1.Outer.id",
      "pkg.v1.Outer.choice",
      "pkg.v1.Outer.Inner",
      "pkg.v1.Outer.Inner.deep",
      "pkg.v1.Outer.Inner.Mode",
      "pkg.v1.Outer.Inner.Mode.MODE_A",
      "pkg.v1.Color",
      "pkg.v1.Color.RED",
      "pkg.v1.Paint",
      "pkg.v1.Paint.Brush",
  };
  for (const char* symbol : symbols) {
    const auto* found = by_symbol(index, symbol);
    ASSERT_NE(found, nullptr) << symbol;
    EXPECT_EQ(found->name, "full.proto");
  }
  // Equal counts show that nothing beyond the eleven listed names was entered, such as an entry
  // for the package itself.
  EXPECT_EQ(index.symbol_count(), std::size(symbols));
  // Protobuf scopes an enum value beside its enum, which would make this pkg.v1.RED. The index
  // files it under the enum instead, so only pkg.v1.Color.RED is found. The next two lookups leave
  // out the Inner level and must fail as well.
  EXPECT_EQ(by_symbol(index, "pkg.v1.RED"), nullptr);
  EXPECT_EQ(by_symbol(index, "pkg.v1.Outer.Mode"), nullptr);
  EXPECT_EQ(by_symbol(index, "pkg.v1.Outer.deep"), nullptr);
  EXPECT_EQ(std::vector<std::string>(index.services().begin(), index.services().end()),
            std::vector<std::string>{"pkg.v1.Paint"});
}

TEST(DescriptorIndex, ElementsOfAFileWithoutPackageHaveBareNames) {
  auto f = file("bare.proto", "");
  auto* m = f.add_message_type();
  m->set_name("Top");
  m->add_field()->set_name("x");
  f.add_service()->set_name("Svc");
  DescriptorIndex index;
  ASSERT_TRUE(index.add_set(set_of({f})).has_value());
  EXPECT_NE(by_symbol(index, "Top"), nullptr);
  EXPECT_NE(by_symbol(index, "Top.x"), nullptr);
  EXPECT_NE(by_symbol(index, "Svc"), nullptr);
  // Without a package the scope is empty and no separator is put in front, so the name starts with
  // its first letter, not with a dot.
  EXPECT_EQ(by_symbol(index, ".Top"), nullptr);
}

TEST(DescriptorIndex, FirstFileOfANameWinsAcrossAndWithinSets) {
  auto first = file("same.proto", "first");
  first.add_message_type()->set_name("A");
  auto second = file("same.proto", "second");
  second.add_message_type()->set_name("B");
  auto other = file("other.proto", "other");
  other.add_message_type()->set_name("C");

  DescriptorIndex index;
  // The second same.proto is skipped within this set, and again in the next set, where the file is
  // already known. Skipping it does not end the reading of that set: other.proto follows it and is
  // still added, which makes two files.
  ASSERT_TRUE(index.add_set(set_of({first, second})).has_value());
  ASSERT_TRUE(index.add_set(set_of({second, other})).has_value());
  ASSERT_EQ(index.files().size(), 2u);
  EXPECT_EQ(index.file_by_name("same.proto")->encoded, first.SerializeAsString());
  EXPECT_NE(by_symbol(index, "first.A"), nullptr);
  // The skipped file contributes no symbols either.
  EXPECT_EQ(by_symbol(index, "second.B"), nullptr);
  EXPECT_EQ(by_symbol(index, "other.C")->name, "other.proto");
}

TEST(DescriptorIndex, ALaterDefinitionOfASymbolReplacesTheEarlier) {
  auto x = file("x.proto", "p");
  x.add_message_type()->set_name("Same");
  auto y = file("y.proto", "p");
  y.add_message_type()->set_name("Same");
  DescriptorIndex index;
  // The two files have different names, so both are accepted and p.Same is entered twice. For
  // symbols the last entry counts, unlike file names, where the first one does.
  ASSERT_TRUE(index.add_set(set_of({x, y})).has_value());
  EXPECT_EQ(by_symbol(index, "p.Same")->name, "y.proto");
}

TEST(DescriptorIndex, KeepsEachFileAsEncodedInItsSet) {
  // Fields the index does not read, unknown ones included, stay in the answer.
  auto f = file("keep.proto", "k");
  f.add_dependency("dep.proto");
  // The bytes f8 06 decode to 888, which is 111 times 8 plus wire type 0, a varint, and 01 is its
  // value.
  std::string encoded = f.SerializeAsString() + std::string("\xf8\x06\x01", 3);  // field 111
  // The set is framed by hand so that the exact bytes are known: 0a is the tag of the set's file
  // field, followed by the length. One length byte is enough only below 128; here it is 29, from
  // 26 encoded bytes and the 3 appended.
  std::string set = std::string("\x0a") + static_cast<char>(encoded.size()) + encoded;
  DescriptorIndex index;
  ASSERT_TRUE(index.add_set(set).has_value());
  EXPECT_EQ(index.file_by_name("keep.proto")->encoded, encoded);
  // Nothing of the dependency is added: only the sets' own files are known.
  EXPECT_EQ(index.file_by_name("dep.proto"), nullptr);
}

// One row of the failure table: the suffix of the test name, the encoded set and the complete
// error text. The bytes are a std::string because they can hold zeros, for example the length of
// an element left empty once its name is cleared.
struct BadSet {
  const char* name;
  std::string bytes;
  const char* error;
};

// Clearing removes the name field altogether, which differs from setting it to an empty string. A
// word that matches no branch leaves the file complete, and the set would then be accepted.
std::string set_with_unnamed(const char* what) {
  auto f = full_file();
  std::string w = what;
  if (w == "file") f.clear_name();
  if (w == "message") f.mutable_message_type(0)->clear_name();
  if (w == "nested") f.mutable_message_type(0)->mutable_nested_type(0)->clear_name();
  if (w == "field") f.mutable_message_type(0)->mutable_field(0)->clear_name();
  if (w == "oneof") f.mutable_message_type(0)->mutable_oneof_decl(0)->clear_name();
  if (w == "enum") f.mutable_enum_type(0)->clear_name();
  if (w == "value") f.mutable_enum_type(0)->mutable_value(0)->clear_name();
  if (w == "service") f.mutable_service(0)->clear_name();
  if (w == "method") f.mutable_service(0)->mutable_method(0)->clear_name();
  return set_of({f});
}

class BadSets : public testing::TestWithParam<BadSet> {};

// The index starts with one file whose only symbol is its service, so each count is 1 before the
// bad set and must be 1 after it. In the row with the unnamed method, the messages and enums of
// full.proto are well formed, yet none of them may remain.
TEST_P(BadSets, FailAndLeaveTheIndexAsItWas) {
  DescriptorIndex index;
  auto keep = file("kept.proto", "kept");
  keep.add_service()->set_name("S");
  ASSERT_TRUE(index.add_set(set_of({keep})).has_value());

  auto added = index.add_set(GetParam().bytes);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), GetParam().error);
  EXPECT_EQ(index.files().size(), 1u);
  EXPECT_EQ(index.services().size(), 1u);
  EXPECT_EQ(index.symbol_count(), 1u);
  EXPECT_EQ(index.file_by_name("full.proto"), nullptr);
}

// The first three rows break the encoding. Truncated announces five bytes and supplies two; its
// literal is split because the hex escape would otherwise swallow the letters a and b.
// FileAsVarint sends field 1 with wire type 0. FileNameNotUtf8 holds a one-byte name, ff, which
// never occurs in UTF-8. The other rows decode well but lack one name, and a nested message
// reports the same text as a top-level one. Row names become test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSets,
    testing::Values(
        BadSet{"Truncated",
               std::string("\x0a\x05"
                           "ab",
                           4),
               "invalid file descriptor set: failed to decode Protobuf message: buffer underflow"},
        BadSet{"FileAsVarint", std::string("\x08\x01", 2),
               "invalid file descriptor set: failed to decode Protobuf message: invalid wire "
               "type: Varint (expected LengthDelimited)"},
        BadSet{"FileNameNotUtf8", std::string("\x0a\x03\x0a\x01\xff", 5),
               "invalid file descriptor set: failed to decode Protobuf message: invalid string "
               "value: data is not UTF-8 encoded"},
        BadSet{"FileWithoutName", set_with_unnamed("file"),
               "invalid file descriptor set: a file has no name"},
        BadSet{"MessageWithoutName", set_with_unnamed("message"),
               "invalid file descriptor set: a message without a name in file 'full.proto'"},
        BadSet{"NestedWithoutName", set_with_unnamed("nested"),
               "invalid file descriptor set: a message without a name in file 'full.proto'"},
        BadSet{"FieldWithoutName", set_with_unnamed("field"),
               "invalid file descriptor set: a field without a name in file 'full.proto'"},
        BadSet{"OneofWithoutName", set_with_unnamed("oneof"),
               "invalid file descriptor set: a oneof without a name in file 'full.proto'"},
        BadSet{"EnumWithoutName", set_with_unnamed("enum"),
               "invalid file descriptor set: an enum without a name in file 'full.proto'"},
        BadSet{"ValueWithoutName", set_with_unnamed("value"),
               "invalid file descriptor set: an enum value without a name in file 'full.proto'"},
        BadSet{"ServiceWithoutName", set_with_unnamed("service"),
               "invalid file descriptor set: a service without a name in file 'full.proto'"},
        BadSet{"MethodWithoutName", set_with_unnamed("method"),
               "invalid file descriptor set: a method without a name in file 'full.proto'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorIndex, AnEmptyNameIsStillAName) {
  DescriptorIndex index;
  // The name is present with length zero, so the file is accepted and can be found under the empty
  // string, whereas a file lacking the field is refused.
  ASSERT_TRUE(index.add_set(set_of({file("", "p")})).has_value());
  EXPECT_NE(index.file_by_name(""), nullptr);
}

TEST(ReflectionBuild, ListsEveryServiceWhenNoneIsNamed) {
  auto a = file("a.proto", "a");
  a.add_service()->set_name("One");
  a.add_service()->set_name("Two");
  auto b = file("b.proto", "b");
  b.add_service()->set_name("Three");
  const std::string sets[] = {set_of({a}), set_of({b, a})};
  // The views do not own their bytes, so the strings in sets must stay alive while they are used.
  const std::string_view views[] = {sets[0], sets[1]};

  // An empty list of names asks for all services. a.proto occurs in both sets, but its two
  // services are listed once.
  auto all = Reflection::build(views, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::vector<std::string>(all->services().begin(), all->services().end()),
            (std::vector<std::string>{"a.One", "a.Two", "b.Three"}));

  // Naming services lists exactly those, in the order named, known or not.
  auto named = Reflection::build(views, {"b.Three", "z.Unknown"});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(std::vector<std::string>(named->services().begin(), named->services().end()),
            (std::vector<std::string>{"b.Three", "z.Unknown"}));
}

TEST(ReflectionBuild, FailsOnABadSet) {
  // The tag announces five bytes and none follow. Naming a service does not bypass the decoding,
  // so the build fails with the index's own error text.
  const std::string_view views[] = {std::string_view("\x0a\x05", 2)};
  auto built = Reflection::build(views, {"x.Y"});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(),
            "invalid file descriptor set: failed to decode Protobuf message: buffer underflow");
}

}  // namespace
}  // namespace velmora::reflection
