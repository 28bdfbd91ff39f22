/*
 * Appends one six-byte entry to an already serialized SETTINGS frame by editing its bytes, after
 * checking that the whole frame is there.
 */
#include "platform/grpc/settings_frame.h"

namespace velmora::grpc {
namespace {

constexpr size_t kFrameHeaderSize = 9;
constexpr uint8_t kSettingsType = 0x4;
constexpr uint8_t kAckFlag = 0x1;
constexpr size_t kSettingSize = 6;

}  // namespace

bool add_setting(std::string& frames, size_t at, uint16_t id, uint32_t value) {
  // Testing `at` first keeps the subtraction from wrapping around.
  if (at > frames.size() || frames.size() - at < kFrameHeaderSize) return false;
  const auto* header = reinterpret_cast<const unsigned char*>(frames.data() + at);
  size_t length = size_t{header[0]} << 16 | size_t{header[1]} << 8 | header[2];
  bool stream_zero = (header[5] | header[6] | header[7] | header[8]) == 0;
  if (header[3] != kSettingsType || (header[4] & kAckFlag) || !stream_zero ||
      frames.size() - at - kFrameHeaderSize < length) {
    return false;
  }
  const char entry[kSettingSize] = {char(id >> 8),     char(id),         char(value >> 24),
                                    char(value >> 16), char(value >> 8), char(value)};
  // The insertion may move the buffer, so `header` must not be read from here on. A frame of
  // length 6 gets the entry at `at` + 15 and the new length 12.
  frames.insert(at + kFrameHeaderSize + length, entry, kSettingSize);
  length += kSettingSize;
  frames[at] = char(length >> 16);
  frames[at + 1] = char(length >> 8);
  frames[at + 2] = char(length);
  return true;
}

}  // namespace velmora::grpc
