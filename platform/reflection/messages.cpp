/*
 * Encodes and decodes the server reflection request and response in the protobuf wire format.
 * Decoding runs through one field loop that offers each key to a callback for the message at hand
 * and skips what the callback declines; errors gain message and field names on their way out.
 * Encoding writes each nested message's length before its bytes, so the length functions and the
 * encoders must leave out the same fields: plain strings that are empty and plain numbers that are
 * zero. A oneof member that is set is written even when empty, so the receiver can still tell
 * which one was chosen.
 */
#include "platform/reflection/messages.h"

#include <type_traits>

namespace velmora::reflection {

using wire::Key;
using wire::Reader;
using wire::Result;
using wire::WireType;

namespace {

// These names serve only as context in decoding errors; they never reach the wire.
constexpr std::string_view kRequest = "ServerReflectionRequest";
constexpr std::string_view kExtensionRequest = "ExtensionRequest";
constexpr std::string_view kResponse = "ServerReflectionResponse";
constexpr std::string_view kFileDescriptorResponse = "FileDescriptorResponse";
constexpr std::string_view kExtensionNumberResponse = "ExtensionNumberResponse";
constexpr std::string_view kListServiceResponse = "ListServiceResponse";
constexpr std::string_view kServiceResponse = "ServiceResponse";
constexpr std::string_view kErrorResponse = "ErrorResponse";

// Adds the (message, field) context to an error passing out through that field.
template <class T>
Result<T> within(Result<T> result, std::string_view message, std::string_view field) {
  // A success passes through unchanged. Nested calls add context from the inside out, so the
  // innermost field is named first.
  if (!result) result.error().in(message, field);
  return result;
}

// The wire type is checked before anything is read, so a varint field is never taken for a length.
Result<std::string_view> read_string(Reader& reader, Key key) {
  if (auto ok = Reader::expect(key, WireType::kLengthDelimited); !ok)
    return std::unexpected(std::move(ok.error()));
  return reader.string();
}

Result<std::string_view> read_bytes(Reader& reader, Key key) {
  if (auto ok = Reader::expect(key, WireType::kLengthDelimited); !ok)
    return std::unexpected(std::move(ok.error()));
  return reader.bytes();
}

// Keeps the low 32 bits of the varint. A negative int32 travels sign-extended to 64 bits, so -1
// arrives as 0xFFFFFFFFFFFFFFFF and becomes -1 again; 0x100000005 becomes 5.
Result<int32_t> read_int32(Reader& reader, Key key) {
  if (auto ok = Reader::expect(key, WireType::kVarint); !ok)
    return std::unexpected(std::move(ok.error()));
  auto value = reader.varint();
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<int32_t>(static_cast<uint32_t>(*value));
}

// The result reads the submessage, while the outer reader goes on with the fields after it. Fields
// of the submessage must be read from the result, not from the outer reader.
Result<Reader> open_message(Reader& reader, Key key) {
  if (auto ok = Reader::expect(key, WireType::kLengthDelimited); !ok)
    return std::unexpected(std::move(ok.error()));
  return reader.nested();
}

// Reads every field of one message with `field(key)`; fields it does not take (returns false)
// are skipped. Errors of keys and skips carry no context at this level.
template <class OnField>
Result<void> read_fields(Reader& reader, OnField on_field) {
  while (reader.more()) {
    auto key = reader.key();
    if (!key) return std::unexpected(std::move(key.error()));
    // The callback must consume the value when it returns true and leave it unread when it returns
    // false, because skip() then reads past it. Breaking either rule would make the next key start
    // at the wrong byte.
    auto taken = on_field(*key);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) {
      if (auto skipped = reader.skip(*key); !skipped) return skipped;
    }
  }
  return reader.finish();
}

// Merges into what `out` already holds: a field that is present overwrites, a field that is absent
// keeps its earlier value. merge_request relies on this when the submessage occurs twice.
Result<void> merge_extension_request(Reader& reader, ExtensionRequest& out) {
  return read_fields(reader, [&](Key key) -> Result<bool> {
    switch (key.field) {
      case 1: {
        auto value = within(read_string(reader, key), kExtensionRequest, "containing_type");
        if (!value) return std::unexpected(std::move(value.error()));
        out.containing_type.assign(*value);
        return true;
      }
      case 2: {
        auto value = within(read_int32(reader, key), kExtensionRequest, "extension_number");
        if (!value) return std::unexpected(std::move(value.error()));
        out.extension_number = *value;
        return true;
      }
      default:
        return false;
    }
  });
}

// Sets a string member of the oneof; the last member read wins.
template <class Member>
Result<bool> set_string_member(Reader& reader, Key key, ServerReflectionRequest& out) {
  auto value = within(read_string(reader, key), kRequest, "message_request");
  if (!value) return std::unexpected(std::move(value.error()));
  // Reached only after the read succeeded, so a bad string leaves the earlier member in place.
  out.message_request.emplace<Member>(Member{std::string(*value)});
  return true;
}

// Also used for the request echoed inside a response, where `out` may already hold fields from an
// earlier occurrence. Fields 3 to 7 share one oneof, so the last of them to arrive decides which
// member is held.
Result<void> merge_request(Reader& reader, ServerReflectionRequest& out) {
  using R = ServerReflectionRequest;
  return read_fields(reader, [&](Key key) -> Result<bool> {
    switch (key.field) {
      case 1: {
        auto value = within(read_string(reader, key), kRequest, "host");
        if (!value) return std::unexpected(std::move(value.error()));
        out.host.assign(*value);
        return true;
      }
      case 3:
        return set_string_member<R::FileByFilename>(reader, key, out);
      case 4:
        return set_string_member<R::FileContainingSymbol>(reader, key, out);
      case 5: {
        // The same member twice merges; another member is replaced only by a whole value.
        auto inner = within(open_message(reader, key), kRequest, "message_request");
        if (!inner) return std::unexpected(std::move(inner.error()));
        ExtensionRequest value;
        // If field 5 arrives with containing_type "a" and again with only extension_number 7, the
        // result has both. If a field 3 came in between, the second starts from an empty value and
        // has only the number.
        if (auto* held = std::get_if<ExtensionRequest>(&out.message_request)) value = *held;
        if (auto ok = within(merge_extension_request(*inner, value), kRequest, "message_request");
            !ok)
          return std::unexpected(std::move(ok.error()));
        out.message_request = std::move(value);
        return true;
      }
      case 6:
        return set_string_member<R::AllExtensionNumbersOfType>(reader, key, out);
      case 7:
        return set_string_member<R::ListServices>(reader, key, out);
      default:
        return false;
    }
  });
}

// Counts the content only; the caller adds the key and the length prefix.
size_t extension_request_len(const ExtensionRequest& value) {
  size_t n = 0;
  if (!value.containing_type.empty()) n += wire::bytes_field_size(1, value.containing_type.size());
  // The 1 is the key, which fits one byte for field numbers up to 15. The value is widened with
  // its sign, as put_int32 does, so -1 counts 10 bytes plus the key, 11 in all.
  if (value.extension_number != 0)
    n += 1 + wire::varint_size(static_cast<uint64_t>(static_cast<int64_t>(value.extension_number)));
  return n;
}

// Gives empty text for an unset oneof and for ExtensionRequest, which has no single string; both
// callers deal with these two cases before they call it.
std::string_view member_text(const ServerReflectionRequest::MessageRequest& member) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        // These two types have no `value` member, so the branch must be chosen at compile time for
        // the visitor to build.
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, ExtensionRequest>) {
          return {};
        } else {
          return v.value;
        }
      },
      member);
}

// Field number of each member of `message_request`, by variant index.
constexpr uint32_t kRequestMemberField[] = {0, 3, 4, 5, 6, 7};

// Empty entries are counted too, since each element of a repeated field is written; dropping one
// would change the number of files.
size_t file_descriptor_response_len(const FileDescriptorResponse& value) {
  size_t n = 0;
  for (const auto& file : value.file_descriptor_proto) n += wire::bytes_field_size(1, file.size());
  return n;
}

// The size of the packed values alone, without key or length: {1, 300, -1} takes 1 + 2 + 10 = 13
// bytes.
size_t packed_int32_len(const std::vector<int32_t>& values) {
  size_t n = 0;
  for (int32_t v : values) n += wire::varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
  return n;
}

size_t extension_number_response_len(const ExtensionNumberResponse& value) {
  size_t n = 0;
  if (!value.base_type_name.empty()) n += wire::bytes_field_size(1, value.base_type_name.size());
  // An empty list is left out altogether, as in the encoder, rather than sent as a run of length
  // 0.
  if (!value.extension_number.empty())
    n += wire::bytes_field_size(2, packed_int32_len(value.extension_number));
  return n;
}

// A service without a name has length 0, yet the list still counts its key and length byte, 2
// bytes in all, so the entry is kept.
size_t service_response_len(const ServiceResponse& value) {
  return value.name.empty() ? 0 : wire::bytes_field_size(1, value.name.size());
}

size_t list_service_response_len(const ListServiceResponse& value) {
  size_t n = 0;
  for (const auto& service : value.service)
    n += wire::bytes_field_size(1, service_response_len(service));
  return n;
}

size_t error_response_len(const ErrorResponse& value) {
  size_t n = 0;
  // Same rule as for extension_number: a one-byte key, then the sign-extended value, and nothing
  // at all for 0.
  if (value.error_code != 0)
    n += 1 + wire::varint_size(static_cast<uint64_t>(static_cast<int64_t>(value.error_code)));
  if (!value.error_message.empty()) n += wire::bytes_field_size(2, value.error_message.size());
  return n;
}

// There is no catch-all overload, so a new kind of member fails to compile here until its length
// is defined. The encoder's chain of get_if has no such check and must be extended by hand,
// together with the field number table.
size_t response_member_len(const ServerReflectionResponse::MessageResponse& member) {
  struct Len {
    size_t operator()(const std::monostate&) const { return 0; }
    size_t operator()(const FileDescriptorResponse& v) const {
      return file_descriptor_response_len(v);
    }
    size_t operator()(const ExtensionNumberResponse& v) const {
      return extension_number_response_len(v);
    }
    size_t operator()(const ListServiceResponse& v) const { return list_service_response_len(v); }
    size_t operator()(const ErrorResponse& v) const { return error_response_len(v); }
  };
  return std::visit(Len{}, member);
}

// Field number of each member of `message_response`, by variant index.
constexpr uint32_t kResponseMemberField[] = {0, 4, 5, 6, 7};

void put_int32(std::string& out, uint32_t field, int32_t value) {
  wire::put_key(out, field, WireType::kVarint);
  // Widened through int64_t to repeat the sign bit; going straight from uint32_t would send -1 as
  // 4294967295 in 5 bytes and no longer match the computed lengths.
  wire::put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void encode_response_member(std::string& out, const ServerReflectionResponse::MessageResponse& m) {
  const size_t index = m.index();
  // An unset oneof writes nothing; this also keeps the placeholder 0 at the start of the table
  // from being used as a field number.
  if (index == 0) return;
  wire::put_key(out, kResponseMemberField[index], WireType::kLengthDelimited);
  // Announces the length before the content, so the branches below must write exactly this many
  // bytes, or the decoder would take the rest for other fields.
  wire::put_varint(out, response_member_len(m));
  if (const auto* v = std::get_if<FileDescriptorResponse>(&m)) {
    for (const auto& file : v->file_descriptor_proto) wire::put_bytes(out, 1, file);
  } else if (const auto* v = std::get_if<ExtensionNumberResponse>(&m)) {
    if (!v->base_type_name.empty()) wire::put_bytes(out, 1, v->base_type_name);
    // Packed form: one key and one length for the whole list. {1, 300} becomes 12 03 01 AC 02.
    if (!v->extension_number.empty()) {
      wire::put_key(out, 2, WireType::kLengthDelimited);
      wire::put_varint(out, packed_int32_len(v->extension_number));
      for (int32_t n : v->extension_number)
        wire::put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(n)));
    }
  } else if (const auto* v = std::get_if<ListServiceResponse>(&m)) {
    // A nameless service still gets its key and a zero length, matching list_service_response_len.
    for (const auto& service : v->service) {
      wire::put_key(out, 1, WireType::kLengthDelimited);
      wire::put_varint(out, service_response_len(service));
      if (!service.name.empty()) wire::put_bytes(out, 1, service.name);
    }
  } else if (const auto* v = std::get_if<ErrorResponse>(&m)) {
    if (v->error_code != 0) put_int32(out, 1, v->error_code);
    if (!v->error_message.empty()) wire::put_bytes(out, 2, v->error_message);
  }
}

}  // namespace

// Starts from default values and returns either the whole request or the error; fields read before
// a failure are discarded.
Result<ServerReflectionRequest> ServerReflectionRequest::decode(std::string_view bytes) {
  Reader reader(bytes);
  ServerReflectionRequest out;
  if (auto ok = merge_request(reader, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The number of bytes encode() appends. The response encoder writes it as the length prefix of the
// embedded request, so the two functions must be changed together.
size_t ServerReflectionRequest::encoded_len() const {
  size_t n = 0;
  if (!host.empty()) n += wire::bytes_field_size(1, host.size());
  const size_t index = message_request.index();
  if (const auto* ext = std::get_if<ExtensionRequest>(&message_request)) {
    // An ExtensionRequest with both fields at their defaults still counts 2 bytes, its key and a
    // zero length, which keeps the choice of member visible.
    n += wire::bytes_field_size(5, extension_request_len(*ext));
  } else if (index != 0) {
    // Variant index 1 maps to field 3, so a 7-byte file name there takes 1 + 1 + 7 = 9 bytes.
    n += wire::bytes_field_size(kRequestMemberField[index], member_text(message_request).size());
  }
  return n;
}

// Appends to `out` without clearing it, which lets the response encoder write a request in the
// middle of its own output.
void ServerReflectionRequest::encode(std::string& out) const {
  if (!host.empty()) wire::put_bytes(out, 1, host);
  const size_t index = message_request.index();
  if (const auto* ext = std::get_if<ExtensionRequest>(&message_request)) {
    wire::put_key(out, 5, WireType::kLengthDelimited);
    wire::put_varint(out, extension_request_len(*ext));
    if (!ext->containing_type.empty()) wire::put_bytes(out, 1, ext->containing_type);
    if (ext->extension_number != 0) put_int32(out, 2, ext->extension_number);
  } else if (index != 0) {
    wire::put_bytes(out, kRequestMemberField[index], member_text(message_request));
  }
}

size_t ServerReflectionResponse::encoded_len() const {
  size_t n = 0;
  if (!valid_host.empty()) n += wire::bytes_field_size(1, valid_host.size());
  // Presence counts here, not content: an original request with no fields set is still sent, as a
  // key and a zero length.
  if (original_request) n += wire::bytes_field_size(2, original_request->encoded_len());
  if (message_response.index() != 0)
    n += wire::bytes_field_size(kResponseMemberField[message_response.index()],
                                response_member_len(message_response));
  return n;
}

void ServerReflectionResponse::encode(std::string& out) const {
  if (!valid_host.empty()) wire::put_bytes(out, 1, valid_host);
  if (original_request) {
    wire::put_key(out, 2, WireType::kLengthDelimited);
    // The length must come first, so the request is walked once to measure it and once more to
    // write it.
    wire::put_varint(out, original_request->encoded_len());
    original_request->encode(out);
  }
  encode_response_member(out, message_response);
}

// ---- decoding of responses (clients and tests) ----

namespace {

Result<void> merge_file_descriptor_response(Reader& reader, FileDescriptorResponse& out) {
  return read_fields(reader, [&](Key key) -> Result<bool> {
    if (key.field != 1) return false;
    auto value = within(read_bytes(reader, key), kFileDescriptorResponse, "file_descriptor_proto");
    if (!value) return std::unexpected(std::move(value.error()));
    // Appends, so a repeated response member adds its files after those already held.
    out.file_descriptor_proto.emplace_back(*value);
    return true;
  });
}

// Accepts both encodings of a repeated int32, even mixed in one message: a packed run of 1 and 2
// followed by a single 3 gives {1, 2, 3}. Values read before an error stay in `out`; the caller's
// caller works on a copy, so they go no further.
Result<void> read_int32_list(Reader& reader, Key key, std::vector<int32_t>& out) {
  if (key.type == WireType::kLengthDelimited) {
    auto run = reader.nested();
    if (!run) return std::unexpected(std::move(run.error()));
    while (run->more()) {
      auto value = run->varint();
      if (!value) return std::unexpected(std::move(value.error()));
      // Truncates as read_int32 does, so negative numbers come out alike in both forms.
      out.push_back(static_cast<int32_t>(static_cast<uint32_t>(*value)));
    }
    return run->finish();
  }
  auto value = read_int32(reader, key);
  if (!value) return std::unexpected(std::move(value.error()));
  out.push_back(*value);
  return {};
}

Result<void> merge_extension_number_response(Reader& reader, ExtensionNumberResponse& out) {
  return read_fields(reader, [&](Key key) -> Result<bool> {
    switch (key.field) {
      case 1: {
        auto value = within(read_string(reader, key), kExtensionNumberResponse, "base_type_name");
        if (!value) return std::unexpected(std::move(value.error()));
        out.base_type_name.assign(*value);
        return true;
      }
      case 2: {
        auto ok = within(read_int32_list(reader, key, out.extension_number),
                         kExtensionNumberResponse, "extension_number");
        if (!ok) return std::unexpected(std::move(ok.error()));
        return true;
      }
      default:
        return false;
    }
  });
}

// Each occurrence of field 1 adds a new service, even one without a name; entries are never merged
// with each other.
Result<void> merge_list_service_response(Reader& reader, ListServiceResponse& out) {
  return read_fields(reader, [&](Key key) -> Result<bool> {
    if (key.field != 1) return false;
    auto inner = within(open_message(reader, key), kListServiceResponse, "service");
    if (!inner) return std::unexpected(std::move(inner.error()));
    ServiceResponse service;
    // This callback reads from *inner, where `k` came from. Reading from `reader` would consume
    // bytes that follow the service.
    auto ok = read_fields(*inner, [&](Key k) -> Result<bool> {
      if (k.field != 1) return false;
      auto value = within(read_string(*inner, k), kServiceResponse, "name");
      if (!value) return std::unexpected(std::move(value.error()));
      service.name.assign(*value);
      return true;
    });
    // read_fields adds no context of its own, so the enclosing field is named here. A bad name is
    // then reported with both ServiceResponse.name and ListServiceResponse.service.
    if (auto done = within(std::move(ok), kListServiceResponse, "service"); !done)
      return std::unexpected(std::move(done.error()));
    // Added only once the whole submessage has been read, so a half-read service never enters the
    // list.
    out.service.push_back(std::move(service));
    return true;
  });
}

// The last occurrence of a field wins, and a missing one keeps what `out` held.
Result<void> merge_error_response(Reader& reader, ErrorResponse& out) {
  return read_fields(reader, [&](Key key) -> Result<bool> {
    switch (key.field) {
      case 1: {
        auto value = within(read_int32(reader, key), kErrorResponse, "error_code");
        if (!value) return std::unexpected(std::move(value.error()));
        out.error_code = *value;
        return true;
      }
      case 2: {
        auto value = within(read_string(reader, key), kErrorResponse, "error_message");
        if (!value) return std::unexpected(std::move(value.error()));
        out.error_message.assign(*value);
        return true;
      }
      default:
        return false;
    }
  });
}

// Reads one member of `message_response`: merged into the held one of the same kind, else a
// fresh value that replaces what the oneof held.
template <class Member, class Merge>
Result<bool> read_response_member(Reader& reader, Key key, ServerReflectionResponse& out,
                                  Merge merge) {
  auto inner = within(open_message(reader, key), kResponse, "message_response");
  if (!inner) return std::unexpected(std::move(inner.error()));
  Member value;
  // Two field 4 members with one file each give two files; with a field 7 in between, the second
  // starts afresh and only its own file remains. Working on a copy leaves the held member as it
  // was if the merge fails.
  if (auto* held = std::get_if<Member>(&out.message_response)) value = *held;
  if (auto ok = within(merge(*inner, value), kResponse, "message_response"); !ok)
    return std::unexpected(std::move(ok.error()));
  out.message_response = std::move(value);
  return true;
}

}  // namespace

Result<ServerReflectionResponse> ServerReflectionResponse::decode(std::string_view bytes) {
  Reader reader(bytes);
  ServerReflectionResponse out;
  auto ok = read_fields(reader, [&](Key key) -> Result<bool> {
    switch (key.field) {
      case 1: {
        auto value = within(read_string(reader, key), kResponse, "valid_host");
        if (!value) return std::unexpected(std::move(value.error()));
        out.valid_host.assign(*value);
        return true;
      }
      case 2: {
        auto inner = within(open_message(reader, key), kResponse, "original_request");
        if (!inner) return std::unexpected(std::move(inner.error()));
        // Created only the first time, so a second field 2 merges into the same request instead of
        // replacing it.
        if (!out.original_request) out.original_request.emplace();
        if (auto merged =
                within(merge_request(*inner, *out.original_request), kResponse, "original_request");
            !merged)
          return std::unexpected(std::move(merged.error()));
        return true;
      }
      // The members of the oneof start at 4; a field without a case here, such as 3, is skipped by
      // read_fields.
      case 4:
        return read_response_member<FileDescriptorResponse>(reader, key, out,
                                                            merge_file_descriptor_response);
      case 5:
        return read_response_member<ExtensionNumberResponse>(reader, key, out,
                                                             merge_extension_number_response);
      case 6:
        return read_response_member<ListServiceResponse>(reader, key, out,
                                                         merge_list_service_response);
      case 7:
        return read_response_member<ErrorResponse>(reader, key, out, merge_error_response);
      default:
        return false;
    }
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace velmora::reflection
