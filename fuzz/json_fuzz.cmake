# The JSON readers of the two tunnel frames under libFuzzer. The message types need
# <expected> and a std::variant of non-trivial members together, which clang 16 or later
# compiles against libstdc++ 12 (clang 14 lacks one or the other); with an older clang the
# same property runs under g++ and the sanitizers as the unit test
# protocol_json_fuzz_replay_test (seed corpus plus seeded mutations).
#   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMORA_FUZZ=ON
#   cmake --build build-fuzz --target json_frames_fuzz
#   build-fuzz/bin/json_frames_fuzz fuzz/corpus/json_frames_fuzz
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  add_executable(json_frames_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/json_frames_fuzz.cpp)
  target_link_libraries(json_frames_fuzz PRIVATE velmora_proto velmora_pb_runtime)
  target_link_options(json_frames_fuzz PRIVATE -fsanitize=fuzzer)
endif()
