# The RESP reply path of the Redis client under libFuzzer (fuzz/redis_reply_fuzz.cpp): the
# hiredis reader fed in arbitrary splits, then our reply decoders; seeds in
# fuzz/corpus/redis_reply_fuzz/.
add_executable(redis_reply_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/redis_reply_fuzz.cpp)
target_link_libraries(redis_reply_fuzz PRIVATE velmora_redis)
target_link_options(redis_reply_fuzz PRIVATE -fsanitize=fuzzer)
