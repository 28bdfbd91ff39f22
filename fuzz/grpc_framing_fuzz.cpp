// Feeds arbitrary bytes, split at a data-chosen point, into the gRPC frame reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/grpc/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % size;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  velmora::grpc::FrameReader reader(", while sending request", 4096);
  for (auto piece : {input.substr(0, split), input.substr(split)}) {
    reader.feed(piece);
    while (reader.next() == velmora::grpc::FrameReader::Step::kMessage) {
    }
  }
  (void)reader.finish();
  return 0;
}
