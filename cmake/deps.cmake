# Every dependency is a Debian package (scripts/setup-deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(Protobuf REQUIRED)   # protoc and libprotoc for the code generator
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)

# Standalone asio is header-only.
add_library(velmora_asio INTERFACE)
# asio chooses aligned_alloc or operator new by a macro that only a standard header sets, so
# sources that include asio first would pair one allocator with the other deallocator.
target_compile_definitions(velmora_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                                  ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(velmora_asio INTERFACE Threads::Threads)
