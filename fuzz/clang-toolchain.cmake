# Compiler setup of the fuzz build (scripts/fuzz passes it as CMAKE_TOOLCHAIN_FILE; the
# flags must reach every library, so they cannot be set from fuzz/CMakeLists.txt).
#
# clang 16 with libstdc++ 12, the library the Debian packages (fmt, protobuf, gtest) are
# built against. Two announcements are made by hand:
# - libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L; clang 16
#   implements what that level needs (conditionally trivial special members) but still
#   announces 201907L.
# - asio 1.22 looks for C++20 coroutines only through g++'s and MSVC's macros; clang 16
#   compiles libstdc++'s <coroutine> fine.
# clang 14 fails on both counts (no std::expected, asio's coroutine code rejected).
# asio also decides between aligned_alloc/free and operator new/delete by a libstdc++ macro
# that is only set once a standard header has been read; a source that includes asio first
# gets the other pair, and ASan reports the mixed inline definitions as an alloc-dealloc
# mismatch. Every source of this build takes operator new/delete.
find_program(VELMORA_FUZZ_CLANG NAMES clang-16 REQUIRED)
find_program(VELMORA_FUZZ_CLANGXX NAMES clang++-16 REQUIRED)
set(CMAKE_C_COMPILER ${VELMORA_FUZZ_CLANG})
set(CMAKE_CXX_COMPILER ${VELMORA_FUZZ_CLANGXX})
set(CMAKE_CXX_FLAGS_INIT
    "-U__cpp_concepts -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 \
-DASIO_DISABLE_STD_ALIGNED_ALLOC")
