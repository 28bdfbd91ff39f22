# Our generated codec against libprotobuf's generated C++ for the same store schema, in one
# run. The baseline's copy of the schema is moved to the package prefix "pbbase." so that its
# classes and ours can live in one program; the wire format does not change.
set(baseline_src ${PROJECT_SOURCE_DIR}/protocol/proto)
set(baseline_dir ${CMAKE_CURRENT_BINARY_DIR}/baseline_proto)
set(baseline_wkt timestamp field_mask)
file(GLOB baseline_protos RELATIVE ${baseline_src} ${baseline_src}/velmora/store/v1/*.proto)
list(SORT baseline_protos)
set(baseline_inputs)
set(baseline_sources)
foreach(f IN LISTS baseline_protos)
  string(REGEX REPLACE "\\.proto$" "" stem "${f}")
  list(APPEND baseline_inputs ${baseline_src}/${f})
  list(APPEND baseline_sources ${baseline_dir}/${stem}.pb.cc)
endforeach()
set(baseline_wkt_files)
foreach(name IN LISTS baseline_wkt)
  list(APPEND baseline_wkt_files pbbase/wkt/${name}.proto)
  list(APPEND baseline_sources ${baseline_dir}/pbbase/wkt/${name}.pb.cc)
endforeach()
add_custom_command(
  OUTPUT ${baseline_sources}
  COMMAND ${CMAKE_COMMAND} -DSRC=${baseline_src} -DDST=${baseline_dir} "-DFILES=${baseline_protos}"
          -DWKT_SRC=${Protobuf_INCLUDE_DIR} "-DWKT=${baseline_wkt}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/codec_baseline_copy.cmake
  COMMAND protobuf::protoc --cpp_out=${baseline_dir} -I ${baseline_dir} ${baseline_protos}
          ${baseline_wkt_files}
  WORKING_DIRECTORY ${baseline_dir}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/codec_baseline_copy.cmake ${baseline_inputs}
  COMMENT "Generating the libprotobuf baseline of the store schema"
  VERBATIM)
file(MAKE_DIRECTORY ${baseline_dir})
add_library(velmora_bench_baseline STATIC ${baseline_sources})
target_include_directories(velmora_bench_baseline PUBLIC ${baseline_dir})
target_link_libraries(velmora_bench_baseline PUBLIC protobuf::libprotobuf)
target_compile_options(velmora_bench_baseline PRIVATE -w)

add_executable(codec_bench ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE velmora_proto velmora_bench_baseline benchmark::benchmark)
