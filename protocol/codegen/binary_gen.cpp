// The binary codec of each message: encoded length, encode (lengths first, then one
// front-to-back write), decode (merging, in place over one cursor), clear.

#include "protocol/codegen/emit.h"
#include "protocol/codegen/names.h"

namespace velmora::codegen {

namespace {

using F = gp::FieldDescriptor;

// How one value of a scalar type is sized, tested, written and read.
std::string len_expr(const F* f, const std::string& v) {
  // The result is text spliced into generated code, where it always follows a "+" or "+=", so the
  // unparenthesised sum for strings is fine. That case repeats v, so v must be an expression
  // without side effects. Messages have no case here; callers test is_message first.
  switch (f->type()) {
    case F::TYPE_INT32:
    case F::TYPE_ENUM:
      return fmt::format("::velmora::pb::int32_len({})", v);
    case F::TYPE_INT64:
      return fmt::format("::velmora::pb::varint_len(static_cast<uint64_t>({}))", v);
    case F::TYPE_UINT32:
    case F::TYPE_UINT64:
      return fmt::format("::velmora::pb::varint_len({})", v);
    case F::TYPE_SINT32:
      return fmt::format("::velmora::pb::zigzag32_len({})", v);
    case F::TYPE_SINT64:
      return fmt::format("::velmora::pb::zigzag64_len({})", v);
    case F::TYPE_BOOL:
      return "1";
    case F::TYPE_FIXED32:
    case F::TYPE_SFIXED32:
    case F::TYPE_FLOAT:
      return "4";
    case F::TYPE_FIXED64:
    case F::TYPE_SFIXED64:
    case F::TYPE_DOUBLE:
      return "8";
    case F::TYPE_STRING:
    case F::TYPE_BYTES:
      return fmt::format("::velmora::pb::varint_len({0}.size()) + {0}.size()", v);
    default:
      return "?";
  }
}

// Bytes per element when the size does not depend on the value, else 0. The answer also decides
// whether a packed run uses the size cache, so size_field and write_field must both branch on it:
// for 0 one pushes a length and the other takes it back.
int fixed_width(const F* f) {
  switch (f->type()) {
    case F::TYPE_BOOL:
      return 1;
    case F::TYPE_FIXED32:
    case F::TYPE_SFIXED32:
    case F::TYPE_FLOAT:
      return 4;
    case F::TYPE_FIXED64:
    case F::TYPE_SFIXED64:
    case F::TYPE_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// The condition under which a value without presence is encoded. Maps use it for keys and values
// too, and both passes must use the same test, or the lengths written would not match the bytes
// that follow.
std::string nondefault_expr(const F* f, const std::string& v) {
  switch (f->type()) {
    case F::TYPE_STRING:
    case F::TYPE_BYTES:
      return fmt::format("!{}.empty()", v);
    case F::TYPE_BOOL:
      return v;
    default:
      return fmt::format("{} != 0", v);  // -0.0 compares equal to 0 and is left out
  }
}

// Each statement advances p by the number of bytes len_expr counted for the same type and value. A
// change to a case here needs the same change there, because enclosing lengths are already fixed
// when this runs.
std::string write_stmt(const F* f, const std::string& v) {
  switch (f->type()) {
    case F::TYPE_INT32:
    case F::TYPE_ENUM:
      return fmt::format("p = ::velmora::pb::write_int32(p, {});", v);
    case F::TYPE_INT64:
      return fmt::format("p = ::velmora::pb::write_varint(p, static_cast<uint64_t>({}));", v);
    case F::TYPE_UINT32:
    case F::TYPE_UINT64:
      return fmt::format("p = ::velmora::pb::write_varint(p, {});", v);
    case F::TYPE_SINT32:
      return fmt::format("p = ::velmora::pb::write_zigzag32(p, {});", v);
    case F::TYPE_SINT64:
      return fmt::format("p = ::velmora::pb::write_zigzag64(p, {});", v);
    case F::TYPE_BOOL:
      return fmt::format("*p++ = {} ? 1 : 0;", v);
    case F::TYPE_FIXED32:
      return fmt::format("p = ::velmora::pb::write_fixed32(p, {});", v);
    case F::TYPE_SFIXED32:
      return fmt::format("p = ::velmora::pb::write_fixed32(p, static_cast<uint32_t>({}));", v);
    case F::TYPE_FLOAT:
      return fmt::format("p = ::velmora::pb::write_float(p, {});", v);
    case F::TYPE_FIXED64:
      return fmt::format("p = ::velmora::pb::write_fixed64(p, {});", v);
    case F::TYPE_SFIXED64:
      return fmt::format("p = ::velmora::pb::write_fixed64(p, static_cast<uint64_t>({}));", v);
    case F::TYPE_DOUBLE:
      return fmt::format("p = ::velmora::pb::write_double(p, {});", v);
    case F::TYPE_STRING:
    case F::TYPE_BYTES:
      return fmt::format("p = ::velmora::pb::write_bytes(p, {});", v);
    default:
      return "?";
  }
}

// The name is used both in a call on r and as a member pointer template argument (see read_field),
// so it has to name a member of Reader and cannot be a longer expression.
std::string read_method(const F* f) {
  switch (f->type()) {
    case F::TYPE_INT32:
    case F::TYPE_ENUM:
      return "read_int32";
    case F::TYPE_INT64:
      return "read_int64";
    case F::TYPE_UINT32:
      return "read_uint32";
    case F::TYPE_UINT64:
      return "read_uint64";
    case F::TYPE_SINT32:
      return "read_sint32";
    case F::TYPE_SINT64:
      return "read_sint64";
    case F::TYPE_BOOL:
      return "read_bool";
    case F::TYPE_FIXED32:
      return "read_fixed32";
    case F::TYPE_SFIXED32:
      return "read_sfixed32";
    case F::TYPE_FLOAT:
      return "read_float";
    case F::TYPE_FIXED64:
      return "read_fixed64";
    case F::TYPE_SFIXED64:
      return "read_sfixed64";
    case F::TYPE_DOUBLE:
      return "read_double";
    case F::TYPE_STRING:
      return "read_string";
    case F::TYPE_BYTES:
      return "read_bytes";
    default:
      return "?";
  }
}

// Asked before len_expr, write_stmt or read_method, since none of them has a message case and each
// would return "?".
bool is_message(const F* f) {
  return f->cpp_type() == F::CPPTYPE_MESSAGE;
}

// The key is worked out at generation time and emitted as one store per byte. Field 1 with wire
// type 2 is 1 << 3 | 2, giving "*p++ = 0x0a; "; field 16 gives 130, which takes two bytes, 0x82
// and 0x01. The trailing space lets a statement follow on the same line.
std::string key_stmt(int number, int wire_type) {
  std::string out;
  for (unsigned b : key_bytes(number, wire_type)) out += fmt::format("*p++ = 0x{:02x}; ", b);
  return out;
}
// Built on the same key_bytes as key_stmt, so the counted and the written key cannot differ in
// length.
size_t key_len(int number, int wire_type) {
  return key_bytes(number, wire_type).size();
}

// Field key of a value of the field's own kind (a packed run is LengthDelimited).
int field_wire_type(const F* f) {
  // Wire type 2 is length-delimited. Only the key's length is taken from this result, and the wire
  // type fills just the low three bits, so that length depends on the field number alone.
  return is_packable(f) ? 2 : wire_type_of(f);
}

// ---- length pass ----

// Sizes a present message `v` (a T&); records its length in the cache; adds to `n`.
void size_message(std::string& out, const std::string& ind, size_t key, const std::string& v) {
  // The slot is reserved before the nested vpb_size runs, because nested messages push their own
  // lengths. The cache thus holds a parent before its children, the order in which write_message
  // takes them. If B holds C and C encodes to 3 bytes, B with a one-byte key is 1 + 1 + 3 = 5 and
  // the cache reads 5, 3. The slot is kept as an index because pushes can move the storage.
  put(out, "{0}{{\n{0}  size_t i = c.size();\n{0}  c.push_back(0);\n", ind);
  put(out, "{0}  size_t s = {1}.vpb_size(c);\n{0}  c[i] = s;\n", ind, v);
  put(out, "{0}  n += {1} + ::velmora::pb::varint_len(s) + s;\n{0}}}\n", ind, key);
}

// Sizes a value that is always written (optional, oneof member, repeated element).
void size_present(const F* f, std::string& out, const std::string& ind, const std::string& v) {
  // Uses the element's own wire type, since each value here carries its own key. There is no
  // default test: a zero in an unpacked list or a set oneof member still takes space.
  size_t k = key_len(f->number(), wire_type_of(f));
  if (is_message(f))
    size_message(out, ind, k, v);
  else
    put(out, "{}n += {} + {};\n", ind, k, len_expr(f, v));
}

// An entry is encoded like a small message with the key as field 1 and the value as field 2, hence
// the "1 +" for each one-byte key. For the int32 value map {"a": 5}, the key takes 1 + 1 + 1 and
// the value 1 + 1, so e is 5 and n grows by the field key, one length byte and 5.
void size_map(const F* f, const std::string& x, std::string& out, bool boxed) {
  const gp::Descriptor* entry = f->message_type();
  const F* key = entry->map_key();
  const F* val = entry->map_value();
  put(out, "  for (const auto& [k, v] : {}) {{\n    size_t e = 0;\n", x);
  put(out, "    if ({}) e += 1 + {};\n", nondefault_expr(key, "k"), len_expr(key, "k"));
  if (is_message(val)) {
    // The slot is pushed for every entry, even when the value turns out empty, because write_map
    // takes one length per entry before it looks at it.
    put(out, "    size_t i = c.size();\n    c.push_back(0);\n");
    put(out, "    size_t s = {}.vpb_size(c);\n    c[i] = s;\n", boxed ? "(*v)" : "v");
    // An empty message value is left out of the entry altogether.
    put(out, "    if (s != 0) e += 1 + ::velmora::pb::varint_len(s) + s;\n");
  } else {
    put(out, "    if ({}) e += 1 + {};\n", nondefault_expr(val, "v"), len_expr(val, "v"));
  }
  put(out, "    n += {} + ::velmora::pb::varint_len(e) + e;\n  }}\n", key_len(f->number(), 2));
}

void size_field(const F* f, const FileModel& model, std::string& out) {
  std::string x = "this->" + member_name(f);
  bool boxed = model.boxed.contains(f);
  // Maps are tested first because a map field also reports is_repeated.
  if (f->is_map()) return size_map(f, x, out, boxed);
  size_t k = key_len(f->number(), field_wire_type(f));
  if (f->is_repeated()) {
    if (is_packable(f)) {
      // With a fixed width the payload is count times width, so three floats give 12. Nothing is
      // cached, as write_field emits the same product.
      if (int w = fixed_width(f)) {
        put(out, "  if (!{0}.empty()) {{\n    size_t s = {0}.size() * {1};\n", x, w);
      } else {
        put(out, "  if (!{0}.empty()) {{\n    size_t s = 0;\n    for (auto e : {0}) s += {1};\n", x,
            len_expr(f, "e"));
        // Pushed inside the non-empty guard. write_field takes the length under the same guard, so
        // an empty list leaves no slot and the cache stays in step.
        put(out, "    c.push_back(s);\n");
      }
      put(out, "    n += {} + ::velmora::pb::varint_len(s) + s;\n  }}\n", k);
    } else {
      put(out, "  for (const auto& e : {}) {{\n", x);
      size_present(f, out, "    ", "e");
      put(out, "  }}\n");
    }
    return;
  }
  // The test is for presence, not content: a message that is set but empty still costs its key and
  // a zero length byte. A boxed member needs one more dereference to reach the message.
  if (is_message(f)) {
    put(out, "  if ({}) ", x);
    size_message(out, "  ", k, boxed ? "(**" + x + ")" : "(*" + x + ")");
    return;
  }
  // Presence decides here as well, so an optional set to 0 is encoded, whereas the implicit field
  // below drops a 0.
  if (is_optional_scalar(f)) {
    put(out, "  if ({0}) n += {1} + {2};\n", x, k, len_expr(f, "(*" + x + ")"));
    return;
  }
  put(out, "  if ({}) n += {} + {};\n", nondefault_expr(f, x), k, len_expr(f, x));
}

// Variant alternative 0 is the unset state and falls to default, adding nothing, so member i sits
// at alternative i + 1. The second declared member, i = 1, becomes case 2 and std::get<2>. A set
// member is counted even if it holds its default value.
void size_oneof(const gp::OneofDescriptor* o, const FileModel& model, std::string& out) {
  std::string x = "this->" + cpp_ident(o->name()) + ".value";
  put(out, "  switch ({}.index()) {{\n", x);
  for (int i = 0; i < o->field_count(); ++i) {
    const F* f = o->field(i);
    bool boxed = model.boxed.contains(f);
    put(out, "    case {}: {{\n      const auto& v = {}::std::get<{}>({});\n", i + 1,
        boxed ? "*" : "", i + 1, x);
    size_present(f, out, "      ", "v");
    put(out, "      break;\n    }}\n");
  }
  put(out, "    default:\n      break;\n  }}\n");
}

// ---- write pass ----

void write_message(std::string& out, const std::string& ind, const std::string& key,
                   const std::string& v) {
  // The length is taken from the cache before the nested write, since vpb_write advances the same
  // c through a reference and takes the lengths of inner messages after it.
  put(out, "{0}{{\n{0}  {1}\n{0}  size_t s = *c++;\n{0}  p = ::velmora::pb::write_varint(p, s);\n",
      ind, key);
  put(out, "{0}  {1}.vpb_write(p, c);\n{0}}}\n", ind, v);
}

// Counterpart of size_present: it writes the value unconditionally, with the element's own wire
// type.
void write_present(const F* f, std::string& out, const std::string& ind, const std::string& v) {
  std::string key = key_stmt(f->number(), wire_type_of(f));
  if (is_message(f))
    write_message(out, ind, key, v);
  else
    put(out, "{}{{ {}{} }}\n", ind, key, write_stmt(f, v));
}

// The entry length e is computed again from the same expressions as in size_map; only a message
// value's length comes from the cache. The conditions in the two functions have to stay identical.
void write_map(const F* f, const std::string& x, std::string& out, bool boxed) {
  const gp::Descriptor* entry = f->message_type();
  const F* key = entry->map_key();
  const F* val = entry->map_value();
  put(out, "  for (const auto& [k, v] : {}) {{\n    size_t e = 0;\n", x);
  put(out, "    if ({}) e += 1 + {};\n", nondefault_expr(key, "k"), len_expr(key, "k"));
  if (is_message(val)) {
    // Taken for every entry, before the test for zero, to match the unconditional push in
    // size_map.
    put(out, "    size_t s = *c++;\n    if (s != 0) e += 1 + ::velmora::pb::varint_len(s) + s;\n");
  } else {
    put(out, "    if ({}) e += 1 + {};\n", nondefault_expr(val, "v"), len_expr(val, "v"));
  }
  put(out, "    {}\n    p = ::velmora::pb::write_varint(p, e);\n", key_stmt(f->number(), 2));
  put(out, "    if ({}) {{ {}{} }}\n", nondefault_expr(key, "k"), key_stmt(1, wire_type_of(key)),
      write_stmt(key, "k"));
  if (is_message(val)) {
    // When s is 0 the nested write is skipped. That leaves no lengths behind only if an empty
    // encoding pushed none, which holds because any present submessage adds at least its key and
    // length.
    put(out, "    if (s != 0) {{\n      {}\n      p = ::velmora::pb::write_varint(p, s);\n",
        key_stmt(2, 2));
    put(out, "      {}.vpb_write(p, c);\n    }}\n", boxed ? "(*v)" : "v");
  } else {
    put(out, "    if ({}) {{ {}{} }}\n", nondefault_expr(val, "v"), key_stmt(2, wire_type_of(val)),
        write_stmt(val, "v"));
  }
  put(out, "  }}\n");
}

void write_field(const F* f, const FileModel& model, std::string& out) {
  std::string x = "this->" + member_name(f);
  bool boxed = model.boxed.contains(f);
  if (f->is_map()) return write_map(f, x, out, boxed);
  if (f->is_repeated()) {
    if (is_packable(f)) {
      put(out, "  if (!{}.empty()) {{\n    {}\n", x, key_stmt(f->number(), 2));
      // Fixed-width runs derive their length from the count; the others take the one that
      // size_field pushed. Taking a length in the wrong branch would shift every later one.
      if (int w = fixed_width(f))
        put(out, "    p = ::velmora::pb::write_varint(p, {}.size() * {});\n", x, w);
      else
        put(out, "    p = ::velmora::pb::write_varint(p, *c++);\n");
      put(out, "    for (auto e : {}) {{ {} }}\n  }}\n", x, write_stmt(f, "e"));
    } else {
      put(out, "  for (const auto& e : {}) {{\n", x);
      write_present(f, out, "    ", "e");
      put(out, "  }}\n");
    }
    return;
  }
  // Same guard as in size_field, so a length is taken only for a message that pushed one.
  if (is_message(f)) {
    put(out, "  if ({}) ", x);
    write_message(out, "  ", key_stmt(f->number(), 2), boxed ? "(**" + x + ")" : "(*" + x + ")");
    return;
  }
  std::string key = key_stmt(f->number(), wire_type_of(f));
  if (is_optional_scalar(f)) {
    put(out, "  if ({}) {{ {}{} }}\n", x, key, write_stmt(f, "(*" + x + ")"));
    return;
  }
  put(out, "  if ({}) {{ {}{} }}\n", nondefault_expr(f, x), key, write_stmt(f, x));
}

// The cases and indexes mirror size_oneof: an unset oneof writes nothing and takes nothing from
// the cache.
void write_oneof(const gp::OneofDescriptor* o, const FileModel& model, std::string& out) {
  std::string x = "this->" + cpp_ident(o->name()) + ".value";
  put(out, "  switch ({}.index()) {{\n", x);
  for (int i = 0; i < o->field_count(); ++i) {
    const F* f = o->field(i);
    bool boxed = model.boxed.contains(f);
    put(out, "    case {}: {{\n      const auto& v = {}::std::get<{}>({});\n", i + 1,
        boxed ? "*" : "", i + 1, x);
    write_present(f, out, "      ", "v");
    put(out, "      break;\n    }}\n");
  }
  put(out, "    default:\n      break;\n  }}\n");
}

// ---- merge ----

// A condition that reads one value of `f` into the lvalue `target`.
std::string read_value(const F* f, const std::string& target, const std::string& wt) {
  // The order within the condition matters. The wire type is checked first, and && stops there on
  // a mismatch, so a target with an effect, such as emplace_back() or emplace(), is evaluated only
  // when the type fits.
  if (is_message(f))
    return fmt::format("r.expect({}, ::velmora::pb::kLengthDelimited) && r.message({}, budget)", wt,
                       target);
  return fmt::format("r.expect({}, {}) && r.{}({})", wt, wire_type_const(wire_type_of(f)),
                     read_method(f), target);
}

std::string read_field(const F* f, const FileModel& model) {
  std::string x = "this->" + member_name(f);
  bool boxed = model.boxed.contains(f);
  if (f->is_map()) {
    // Key and value readers are passed as lambdas that capture nothing. Each has its own r and wt
    // parameters, because the wire types inside an entry differ from the field's, and the value
    // reader also receives the nesting budget.
    const gp::Descriptor* entry = f->message_type();
    const F* key = entry->map_key();
    const F* val = entry->map_value();
    std::string kt = value_type(key, false);
    std::string vt = value_type(val, boxed);
    std::string vread = read_value(val, boxed ? "*v" : "v", "wt");
    // A map field's own wire type is not checked: every occurrence is an entry.
    return fmt::format(
        "r.map_entry({}, budget,\n"
        "                  [](::velmora::pb::Reader& r, uint32_t wt, {}& k) {{ return {}; }},\n"
        "                  [](::velmora::pb::Reader& r, uint32_t wt, {}& v, int budget) {{ return "
        "{}; }})",
        x, kt, read_value(key, "k", "wt"), vt, vread);
  }
  if (f->is_repeated()) {
    // No expect is emitted here. The runtime gets both the wire type found and the element's own,
    // so the generated condition does not itself reject either form.
    if (is_packable(f))
      return fmt::format("r.repeated<&::velmora::pb::Reader::{}>({}, wt, {})", read_method(f), x,
                         wire_type_const(wire_type_of(f)));
    // Elements of unpackable types arrive one per key, and each occurrence appends one, so merging
    // adds to the list already there.
    return read_value(f, x + ".emplace_back()", "wt");
  }
  if (is_message(f)) {
    // A message already present is reused, so a second occurrence of the field merges into it
    // instead of replacing it. The leading "*" unwraps a boxed value.
    std::string target = fmt::format("({0} ? *{0} : {0}.emplace())", x);
    return read_value(f, boxed ? "*" + target : target, "wt");
  }
  // emplace() marks the field present even when the value read is 0, and a later occurrence
  // replaces an earlier one.
  if (is_optional_scalar(f)) return read_value(f, x + ".emplace()", "wt");
  return read_value(f, x, "wt");
}

std::string read_oneof_member(const F* f, int index, const FileModel& model) {
  // index is the variant index, counted from 1. If this member is already set, its value is kept
  // and a message merges into it; otherwise emplace discards whichever member was set before.
  std::string x = "this->" + cpp_ident(f->real_containing_oneof()->name()) + ".value";
  std::string target = fmt::format(
      "({0}.index() == {1} ? ::std::get<{1}>({0}) : {0}.template emplace<{1}>())", x, index);
  if (model.boxed.contains(f)) target = "*" + target;
  return read_value(f, target, "wt");
}

}  // namespace

// Emits class-body text. Apart from encode_to_string, which is defined inline, the members
// declared here get their bodies from emit_binary_source, so signatures must be changed in both.
void emit_binary_members(const gp::Descriptor* m, std::string& out) {
  put(out, "  size_t encoded_len() const;\n");
  put(out, "  // Appends the encoding; lengths are computed first, then written front to back.\n");
  put(out, "  void encode(::std::string& out) const;\n");
  put(out,
      "  ::std::string encode_to_string() const {{\n    ::std::string out;\n    encode(out);\n    "
      "return out;\n  }}\n");
  put(out,
      "  static ::std::expected<{}, ::velmora::pb::DecodeError> decode(::std::string_view "
      "bytes);\n",
      m->name());
  put(out, "  // Wire internals, called by enclosing messages.\n");
  put(out, "  size_t vpb_size(::velmora::pb::SizeCache& c) const;\n");
  put(out, "  void vpb_write(uint8_t*& p, const size_t*& c) const;\n");
  put(out, "  bool vpb_merge(::velmora::pb::Reader& r, const uint8_t* limit, int budget);\n");
}

void emit_binary_source(const gp::Descriptor* m, const FileModel& model, std::string& out) {
  std::string name = m->name();
  // Both passes walk this one order. Cached lengths carry no field numbers and are matched by
  // position alone, so a different order in either pass would give messages the wrong lengths.
  std::vector<EncodeItem> order = encode_order(m);
  put(out, "namespace {} {{\n\n", type_ns(m));

  put(out, "size_t {}::encoded_len() const {{\n", name);
  put(out, "  return ::velmora::pb::encoded_size(*this);\n}}\n\n");
  put(out,
      "void {}::encode(::std::string& out) const {{ ::velmora::pb::encode_message(*this, out); "
      "}}\n\n",
      name);
  put(out,
      "::std::expected<{0}, ::velmora::pb::DecodeError> {0}::decode(::std::string_view bytes) {{\n",
      name);
  // Decoding fills a fresh message, so merging starts from defaults. On failure the partly filled
  // m is dropped and the reader's error is moved into the result.
  put(out, "  ::velmora::pb::Reader r(bytes);\n  {} m;\n", name);
  put(out,
      "  if (!m.vpb_merge(r, r.end, ::velmora::pb::kRecursionLimit)) return "
      "::std::unexpected(::std::move(r.error));\n");
  put(out, "  return m;\n}}\n\n");
  put(out, "void {0}::clear() {{ *this = {0}{{}}; }}\n\n", name);

  // Length pass.
  std::string body;
  for (const EncodeItem& item : order) {
    if (item.oneof)
      size_oneof(item.oneof, model, body);
    else
      size_field(item.field, model, body);
  }
  const bool keep_unknown = model.keep_unknown.contains(m);
  // Unknown fields are held as raw bytes, keys included, so their byte count is their encoded
  // size.
  if (keep_unknown) put(body, "  n += this->{}.size();\n", kUnknownFieldsMember);
  put(out,
      "size_t {}::vpb_size(::velmora::pb::SizeCache& c) const {{\n  size_t n = 0;\n{}  return "
      "n;\n}}\n\n",
      name, body);

  // Write pass.
  body.clear();
  for (const EncodeItem& item : order) {
    if (item.oneof)
      write_oneof(item.oneof, model, body);
    else
      write_field(item.field, model, body);
  }
  if (keep_unknown)
    put(body, "  p = ::velmora::pb::write_raw(p, this->{});\n", kUnknownFieldsMember);
  put(out, "void {}::vpb_write(uint8_t*& p, const size_t*& c) const {{\n{}}}\n\n", name, body);

  // Merge.
  put(out, "bool {}::vpb_merge(::velmora::pb::Reader& r, const uint8_t* limit, int budget) {{\n",
      name);
  // A nested message shares the reader with its parent; limit marks where its own bytes end, and
  // budget is the nesting allowance passed down.
  put(out, "  while (r.p < limit) {{\n");
  // Recorded before the key is read, so that the bytes kept for an unknown field include its key.
  if (keep_unknown) put(out, "    const uint8_t* start = r.p;\n");
  put(out, "    uint32_t field, wt;\n    if (!r.key(field, wt)) return false;\n");
  put(out, "    switch (field) {{\n");
  std::string ctx_name = context_name(m);
  for (int i = 0; i < m->field_count(); ++i) {
    const F* f = m->field(i);
    std::string cond, ctx_field;
    // Only real oneofs count here. A proto3 optional sits in a synthetic oneof and goes through
    // read_field. Error context for a member names the oneof, not the member.
    if (const gp::OneofDescriptor* o = f->real_containing_oneof()) {
      cond = read_oneof_member(f, f->index_in_oneof() + 1, model);
      ctx_field = context_field(o->name());
    } else {
      cond = read_field(f, model);
      ctx_field = context_field(f->name());
    }
    put(out,
        "      case {}:\n        if (!({})) return r.context(\"{}\", \"{}\");\n        break;\n",
        f->number(), cond, ctx_name, ctx_field);
  }
  // After a successful skip r.p stands just past the value, so start to r.p spans the complete
  // field, ready to be written back unchanged.
  put(out, "      default:\n        if (!r.skip(wt, field, budget)) return false;\n");
  if (keep_unknown) {
    put(out,
        "        this->{}.append(reinterpret_cast<const char*>(start), "
        "static_cast<size_t>(r.p - start));\n",
        kUnknownFieldsMember);
  }
  put(out, "    }}\n  }}\n");
  put(out, "  return true;\n}}\n\n");
  put(out, "}}  // namespace {}\n\n", type_ns(m));
}

}  // namespace velmora::codegen
