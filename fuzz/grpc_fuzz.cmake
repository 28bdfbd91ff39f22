# gRPC layer: the message frame reader, and raw HTTP/2 bytes into one server connection.
foreach(target grpc_framing_fuzz grpc_connection_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp)
  target_link_libraries(${target} PRIVATE velmora_grpc)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endforeach()
