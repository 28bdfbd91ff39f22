#pragma once
// A setting this side announces that nghttp2 is not told of, written into the SETTINGS frame
// nghttp2 serialized. The one such setting is SETTINGS_MAX_CONCURRENT_STREAMS: nghttp2 would
// meet a client past an acknowledged limit by ending the whole connection (GOAWAY with
// PROTOCOL_ERROR), losing every other call on it, where RFC 9113 §5.1.2 makes it an error of
// that stream alone. The connection refuses the stream itself (REFUSED_STREAM), so a proxy
// that miscounts loses one call, which it may retry. The client acknowledges the frame as
// nghttp2 sent it, one acknowledgement for one frame, so nghttp2's own bookkeeping holds.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::grpc {

// Adds the setting `id` = `value` to the SETTINGS frame (not an acknowledgement) that starts
// at offset `at` of `frames`, serialized HTTP/2 frames. Returns false, changing nothing, when
// no such frame starts there whole.
bool add_setting(std::string& frames, size_t at, uint16_t id, uint32_t value);

}  // namespace velmora::grpc
