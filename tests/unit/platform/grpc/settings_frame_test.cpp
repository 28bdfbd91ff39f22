// A setting added to the SETTINGS frame nghttp2 serialized: the entry goes at the end of that
// frame's payload, its length grows by six, and the frames around it are left as they were;
// anything else at the offset is left alone.
#include "platform/grpc/settings_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/platform/grpc/server_bytes.h"

namespace velmora::grpc {
namespace {

using test::frame;

constexpr uint16_t kMaxConcurrentStreams = 0x3;
const std::string kEntry = std::string("\0\x03", 2) + test::be32(921);

TEST(SettingsFrameTest, EntryIsAddedToTheFrameAtTheOffset) {
  const std::string before = frame(0x8, 0, 0, test::be32(100));  // a WINDOW_UPDATE
  const std::string settings = test::settings({{0x4, 65535}, {0x5, 16384}});
  const std::string after = frame(0x6, 0, 0, std::string(8, 'p'));
  std::string frames = before + settings + after;
  ASSERT_TRUE(add_setting(frames, before.size(), kMaxConcurrentStreams, 921));
  EXPECT_EQ(frames, before + test::settings({{0x4, 65535}, {0x5, 16384}, {0x3, 921}}) + after);
}

TEST(SettingsFrameTest, NothingChangesWithoutAWholeSettingsFrameThere) {
  const std::string settings = test::settings({{0x4, 65535}});
  struct Case {
    const char* name;
    std::string frames;
    size_t at;
  };
  const Case cases[] = {
      {"an acknowledgement", frame(test::kSettings, 0x1, 0, ""), 0},
      {"another frame", frame(0x6, 0, 0, std::string(8, 'p')), 0},
      {"on a stream", frame(test::kSettings, 0, 1, kEntry), 0},
      {"cut short", settings.substr(0, settings.size() - 1), 0},
      {"a header cut short", settings.substr(0, 5), 0},
      {"past the end", settings, settings.size() + 1},
      {"inside a frame", settings, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frames = c.frames;
    EXPECT_FALSE(add_setting(frames, c.at, kMaxConcurrentStreams, 921));
    EXPECT_EQ(frames, c.frames);
  }
}

}  // namespace
}  // namespace velmora::grpc
