find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
# The protobuf library: shared for every target, or its static archive for a target with the property
# KORVA_STATIC_PROTOBUF set (the korvaprobe program). A shared library is mapped in large page-cache folios,
# so most of libprotobuf's code counts in the resident memory of a program that uses little of it; from the
# archive the linker takes only the members the program needs. FindProtobuf keeps a target made before it.
option(KORVA_STATIC_PROTOBUF "Link the korvaprobe program against libprotobuf.a where the system has it" ON)
if(KORVA_STATIC_PROTOBUF)
  find_library(KORVA_PROTOBUF_SHARED NAMES protobuf)
  find_library(KORVA_PROTOBUF_ARCHIVE NAMES libprotobuf.a)
endif()
if(KORVA_STATIC_PROTOBUF AND KORVA_PROTOBUF_SHARED AND KORVA_PROTOBUF_ARCHIVE)
  add_library(protobuf::libprotobuf INTERFACE IMPORTED)
  set(static "$<BOOL:$<TARGET_PROPERTY:KORVA_STATIC_PROTOBUF>>")
  set_property(TARGET protobuf::libprotobuf PROPERTY INTERFACE_LINK_LIBRARIES
    "$<${static}:${KORVA_PROTOBUF_ARCHIVE}>" "$<${static}:ZLIB::ZLIB>"
    "$<$<NOT:${static}>:${KORVA_PROTOBUF_SHARED}>" Threads::Threads)
  find_package(Protobuf 3.21 REQUIRED)
  set_property(TARGET protobuf::libprotobuf PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${Protobuf_INCLUDE_DIRS})
else()
  find_package(Protobuf 3.21 REQUIRED)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Asio is header-only and used standalone.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(korva_asio INTERFACE)
target_include_directories(korva_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# ASIO_HAS_STD_ALIGNED_ALLOC is fixed here because Asio otherwise derives it from whether a libstdc++ header
# came first in the translation unit, and units that disagree free memory with the wrong function.
# ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE: each io thread keeps up to this many freed blocks per purpose
# (coroutine frames, handlers) for reuse; with Asio's default of 2 a task that waits in a select while the
# coroutine that woke it waits too misses the cache for several frames at every hand-over. 4 keeps them at a
# few kilobytes per io thread. It sizes a per-thread array, so it must be the same in every unit. Under
# AddressSanitizer the cache is off: a block kept there is not freed as far as the sanitizer knows, so a use
# after free of a waiter, a handler or a coroutine frame whose block went back to the cache went unseen.
set(_korva_asio_cache 4)
if(KORVA_SANITIZE MATCHES "address")
  set(_korva_asio_cache 0)
  # Without the cache GCC inlines Asio's aligned frame allocation into every coroutine and then warns that
  # the frame's operator delete does not match it (-Wmismatched-new-delete): a false positive, about a
  # hundred and fifty times per build, which would hide any real warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(korva_asio INTERFACE -Wno-mismatched-new-delete)
  endif()
endif()
target_compile_definitions(korva_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1
                                                ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=${_korva_asio_cache})
target_link_libraries(korva_asio INTERFACE Threads::Threads)
add_library(korva::asio ALIAS korva_asio)

if(KORVA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KORVA_BENCH)
  find_package(benchmark REQUIRED)
endif()
