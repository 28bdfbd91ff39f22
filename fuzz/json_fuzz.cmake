# The JSON readers of the two tunnel frames under libFuzzer (fuzz/json_frames_fuzz.cpp);
# seeds in fuzz/corpus/json_frames_fuzz/. The same property runs under g++ and the
# sanitizers as the unit test protocol_json_fuzz_replay_test (seeds plus seeded mutations).
#   build-fuzz/bin/json_frames_fuzz fuzz/corpus/json_frames_fuzz
add_executable(json_frames_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/json_frames_fuzz.cpp)
target_link_libraries(json_frames_fuzz PRIVATE velmora_proto velmora_pb_runtime)
target_link_options(json_frames_fuzz PRIVATE -fsanitize=fuzzer)
