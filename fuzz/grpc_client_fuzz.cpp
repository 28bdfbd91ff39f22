// Feeds raw HTTP/2 bytes, as a backend might send them, into one client connection with calls
// in flight (grpc_client_fuzz.h says how the input is read).
#include <cstddef>
#include <cstdint>

#include "fuzz/grpc_client_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::grpc::fuzz::run_client_fuzz_input(data, size);
  return 0;
}
