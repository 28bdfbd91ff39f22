/*
 * Turns schema names into the identifiers and namespaces of the generated C++ code. upper_camel
 * and snake_case both rest on split_words for the word breaks, and cpp_ident escapes names that
 * C++ or the generated members already claim. Namespaces come from mutual recursion: scope_ns,
 * inner_ns and type_ns climb the enclosing messages until package_ns supplies the outermost part.
 * Apart from a constant word list nothing is kept between calls.
 */
#include "protocol/codegen/names.h"

#include <cctype>
#include <set>

namespace velmora::codegen {

namespace {

// The cast is needed because the cctype functions are undefined for negative values, which a plain
// char holding a non-ASCII byte can have.
bool is_upper(char c) {
  return std::isupper(static_cast<unsigned char>(c)) != 0;
}
bool is_lower(char c) {
  return std::islower(static_cast<unsigned char>(c)) != 0;
}
bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string join_ns(std::string a, std::string_view b) {
  if (a.empty()) return std::string(b);
  a += "::";
  a += b;
  return a;
}

}  // namespace

std::vector<std::string> split_words(std::string_view name) {
  enum class Mode { Boundary, Lower, Upper };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && !is_alnum(name[i])) ++i;
    size_t start = i;
    while (i < name.size() && is_alnum(name[i])) ++i;
    std::string_view word = name.substr(start, i - start);
    if (word.empty()) continue;
    size_t init = 0;
    Mode mode = Mode::Boundary;
    for (size_t j = 0; j < word.size(); ++j) {
      char c = word[j];
      if (j + 1 == word.size()) {
        words.emplace_back(word.substr(init));
        break;
      }
      char next = word[j + 1];
      // A character with no case, such as a digit, keeps the current mode, so "v4Net" still breaks
      // before the N and gives "v4", "Net".
      Mode next_mode = is_lower(c) ? Mode::Lower : is_upper(c) ? Mode::Upper : mode;
      if (next_mode == Mode::Lower && is_upper(next)) {
        words.emplace_back(word.substr(init, j + 1 - init));
        init = j + 1;
        mode = Mode::Boundary;
      } else if (mode == Mode::Upper && is_upper(c) && is_lower(next)) {
        // Here c already belongs to the new word, so the split falls before it: at the P of
        // "DHCPv4", init is 0 and j is 3, which emits "DHC" and restarts at P.
        words.emplace_back(word.substr(init, j - init));
        init = j;
        mode = Mode::Boundary;
      } else {
        mode = next_mode;
      }
    }
  }
  return words;
}

std::string upper_camel(std::string_view name) {
  std::string out;
  for (const std::string& w : split_words(name)) {
    for (size_t i = 0; i < w.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(w[i]);
      out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
    }
  }
  return out;
}

std::string snake_case(std::string_view name) {
  std::string out;
  for (const std::string& w : split_words(name)) {
    if (!out.empty()) out.push_back('_');
    for (char c : w) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string cpp_ident(std::string_view name) {
  // std::less<> lets contains take the string_view without building a string. The match is
  // case-sensitive and on the whole name: "new" becomes "new_", "New" stays.
  static const std::set<std::string, std::less<>> kReserved = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // Not keywords, but escaped so that generated code reads the same in every schema:
      "type",
      // Members every generated message has.
      "encode", "decode", "encoded_len", "clear", "kFullName"};
  std::string out(name);
  if (kReserved.contains(name)) out.push_back('_');
  return out;
}

std::string package_ns(const gp::FileDescriptor* file) {
  std::string out;
  std::string_view pkg = file->package();
  size_t start = 0;
  // An empty package skips the loop and gives an empty namespace. Each dotted part is escaped on
  // its own, so "a.new" becomes "a::new_".
  while (start <= pkg.size() && !pkg.empty()) {
    size_t dot = pkg.find('.', start);
    std::string_view part =
        pkg.substr(start, dot == std::string_view::npos ? pkg.npos : dot - start);
    out = join_ns(out, cpp_ident(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// A null containing type ends the recursion. For message C inside B inside A in package p, the
// climb stops at A and the result unwinds as p, p::a, p::a::b.
std::string scope_ns(const gp::Descriptor* containing, const gp::FileDescriptor* file) {
  if (containing == nullptr) return package_ns(file);
  return inner_ns(containing);
}

std::string inner_ns(const gp::Descriptor* message) {
  // Escaping comes after the case change because lowering can produce a keyword: message New gives
  // new_.
  return join_ns(type_ns(message), cpp_ident(snake_case(message->name())));
}

std::string type_ns(const gp::Descriptor* message) {
  return scope_ns(message->containing_type(), message->file());
}
std::string type_ns(const gp::EnumDescriptor* e) {
  return scope_ns(e->containing_type(), e->file());
}
std::string qualified(const gp::Descriptor* message) {
  // The leading "::" starts lookup at the global namespace, so a nested namespace that repeats a
  // package part cannot capture the name.
  return "::" + join_ns(type_ns(message), message->name());
}
std::string qualified(const gp::EnumDescriptor* e) {
  return "::" + join_ns(type_ns(e), e->name());
}

std::string context_name(const gp::Descriptor* message) {
  return upper_camel(message->name());
}

std::string context_field(std::string_view name) {
  return std::string(name);
}

std::string file_stem(const gp::FileDescriptor* file) {
  std::string name = file->name();
  if (name.size() > 6 && name.ends_with(".proto")) name.resize(name.size() - 6);
  return name;
}

}  // namespace velmora::codegen
