find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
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
target_compile_definitions(korva_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(korva_asio INTERFACE Threads::Threads)
add_library(korva::asio ALIAS korva_asio)

if(KORVA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KORVA_BENCH)
  find_package(benchmark REQUIRED)
endif()
