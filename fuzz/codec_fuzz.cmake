# Protobuf decoding of every message type the server reads (fuzz/codec_fuzz.cpp); seeds in
# fuzz/corpus/codec_fuzz/ (first byte: the type's index in the target's list).
add_executable(codec_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/codec_fuzz.cpp)
target_link_libraries(codec_fuzz PRIVATE velmora_proto)
target_link_options(codec_fuzz PRIVATE -fsanitize=fuzzer)
