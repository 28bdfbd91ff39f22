# gRPC layer: the message frame reader under libFuzzer. clang 14 needs the concepts level that
# libstdc++ 12's <expected> asks for, so the target compiles its two sources itself.
add_executable(grpc_framing_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/grpc_framing_fuzz.cpp
                                 ${PROJECT_SOURCE_DIR}/platform/grpc/framing.cpp
                                 ${PROJECT_SOURCE_DIR}/platform/grpc/status.cpp)
target_compile_options(grpc_framing_fuzz PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L)
target_link_libraries(grpc_framing_fuzz PRIVATE fmt::fmt)
target_link_options(grpc_framing_fuzz PRIVATE -fsanitize=fuzzer)

# The server connection fuzz target (grpc_connection_fuzz.cpp) uses C++20 coroutines, which
# clang 14 cannot compile against libstdc++ 12; it runs instead under g++ with the sanitizers
# as the unit test connection_fuzz_replay_test (seed corpus plus seeded mutations).
