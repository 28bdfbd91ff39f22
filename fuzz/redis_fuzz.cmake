# The RESP reply path of the Redis client under libFuzzer (fuzz/redis_reply_fuzz.cpp): the
# hiredis reader fed in arbitrary splits, then our reply decoders; seeds in
# fuzz/corpus/redis_reply_fuzz/. clang 14 gets the std::expected stand-in of protocol/runtime
# and cannot compile the coroutine half of the library, so the target compiles the sources of
# the reply path itself.
#   build-fuzz/bin/redis_reply_fuzz fuzz/corpus/redis_reply_fuzz
add_executable(redis_reply_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/redis_reply_fuzz.cpp
                                ${PROJECT_SOURCE_DIR}/platform/redis/error.cpp
                                ${PROJECT_SOURCE_DIR}/platform/redis/resp.cpp
                                ${PROJECT_SOURCE_DIR}/platform/text/utf8.cpp
                                ${PROJECT_SOURCE_DIR}/platform/redis/detail/replies.cpp)
target_compile_options(redis_reply_fuzz PRIVATE
                       -include ${PROJECT_SOURCE_DIR}/protocol/runtime/clang_expected.h)
target_link_libraries(redis_reply_fuzz PRIVATE fmt::fmt PkgConfig::HIREDIS)
target_link_options(redis_reply_fuzz PRIVATE -fsanitize=fuzzer)
