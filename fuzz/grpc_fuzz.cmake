# gRPC layer under libFuzzer: the message frame reader (grpc_framing_fuzz.cpp) and one server
# connection fed raw HTTP/2 bytes after the client preface (grpc_connection_fuzz.cpp); seeds
# in fuzz/corpus/grpc_framing_fuzz/ and fuzz/corpus/grpc_connection_fuzz/. The connection
# target also runs under g++ and the sanitizers as the unit test connection_fuzz_replay_test.
add_executable(grpc_framing_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/grpc_framing_fuzz.cpp)
target_link_libraries(grpc_framing_fuzz PRIVATE velmora_grpc)
target_link_options(grpc_framing_fuzz PRIVATE -fsanitize=fuzzer)

add_executable(grpc_connection_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/grpc_connection_fuzz.cpp)
target_link_libraries(grpc_connection_fuzz PRIVATE velmora_grpc)
target_link_options(grpc_connection_fuzz PRIVATE -fsanitize=fuzzer)

# The client side: raw HTTP/2 from a backend into one client connection with unary and
# server-streaming calls in flight (grpc_client_fuzz.h); seeds in fuzz/corpus/grpc_client_fuzz/,
# rebuilt by fuzz/grpc_client_seeds.py. Replayed as the unit test client_fuzz_replay_test.
add_executable(grpc_client_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/grpc_client_fuzz.cpp)
target_link_libraries(grpc_client_fuzz PRIVATE velmora_grpc)
target_link_options(grpc_client_fuzz PRIVATE -fsanitize=fuzzer)
