# The plan metadata reader of the device quota (fuzz/plan_metadata_fuzz.cpp); seeds in
# fuzz/corpus/plan_metadata_fuzz/.
#   build-fuzz/bin/plan_metadata_fuzz fuzz/corpus/plan_metadata_fuzz
add_executable(plan_metadata_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/plan_metadata_fuzz.cpp)
target_link_libraries(plan_metadata_fuzz PRIVATE velmora_common)
target_link_options(plan_metadata_fuzz PRIVATE -fsanitize=fuzzer)
