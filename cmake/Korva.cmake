# Project-wide compile flags and helpers for the per-directory targets.

set(KORVA_WARNINGS -Wall -Wextra)

if(KORVA_SANITIZE)
  string(REPLACE "," ";" _korva_sanitizers "${KORVA_SANITIZE}")
  foreach(s ${_korva_sanitizers})
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  if("thread" IN_LIST _korva_sanitizers)
    # Asio's fences are only a warning under ThreadSanitizer; its locks give the orderings TSan checks.
    add_compile_options(-Wno-tsan)
  endif()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# korva_library(<dir> [DEPS ...]): the library target korva_<dir> (alias korva::<dir>) made of every
# .cpp below src/<dir>, except main.cpp. Headers are included as "<dir>/<file>.h".
function(korva_library dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(korva_${dir} STATIC ${srcs})
    target_include_directories(korva_${dir} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(korva_${dir} PRIVATE ${KORVA_WARNINGS})
    target_link_libraries(korva_${dir} PUBLIC ${ARG_DEPS})
  else()
    add_library(korva_${dir} INTERFACE)
    target_include_directories(korva_${dir} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(korva_${dir} INTERFACE ${ARG_DEPS})
  endif()
  add_library(korva::${dir} ALIAS korva_${dir})
endfunction()

# korva_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest binary whose tests CTest lists one by one.
function(korva_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KORVA_BUILD_DIR="${PROJECT_BINARY_DIR}"
                                             KORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# korva_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary (never run by the tests).
function(korva_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
