#pragma once

// Base64 of the JSON form's bytes fields: written with the standard alphabet and padding,
// read with either alphabet and any padding, with the failure texts callers see.

#include <string>
#include <string_view>

namespace velmora::pb::json {

void append_base64(std::string_view bytes, std::string& out);

// Decodes `text` into `out` (replacing it). The standard alphabet is tried first; a failure
// at "-" or "_" retries with the URL-safe one. Returns the failure text of the last attempt,
// or an empty string on success.
std::string decode_base64(std::string_view text, std::string& out);

}  // namespace velmora::pb::json
