# Project-wide compile flags and helpers for the per-directory targets.

set(KORVA_WARNINGS -Wall -Wextra)

# On 32-bit targets (armhf) off_t, ino_t and the readdir/stat families default to 32 bits, and readdir fails
# with EOVERFLOW on file systems with 64-bit inode numbers or directory offsets. time_t stays the platform's
# (_TIME_BITS is not set): the system's libraries take it in their interfaces, so time values here are kept
# in 64-bit integers and std::chrono instead.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # The labels go in a file CTest reads after the discovered tests: gtest_discover_tests would split a list
  # of labels into separate property arguments.
  set_property(TARGET ${name} PROPERTY KORVA_TEST_LABELS "${ARG_LABELS}")
  if(ARG_LABELS)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(CONFIGURE OUTPUT ${file} CONTENT "foreach(test IN LISTS ${name}_TESTS)
  set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${ARG_LABELS}]==])
endforeach()
" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()

# korva_test_label(<target> <test> LABELS ...): more CTest labels for the one test "<Suite>.<Name>" that
# CTest lists from <target> (a korva_test in this directory), so a run can leave it out with ctest -LE.
# CTest reads the discovered tests first, then this file; it warns when <target> lists no test of that name,
# so a renamed test does not lose its labels unseen.
function(korva_test_label target test)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  get_property(labels TARGET ${target} PROPERTY KORVA_TEST_LABELS)
  list(APPEND labels ${ARG_LABELS})
  string(MAKE_C_IDENTIFIER "${target}_${test}" id)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${id}_labels.cmake)
  file(CONFIGURE OUTPUT ${file} CONTENT [==[
if(DEFINED @target@_TESTS)
  list(FIND @target@_TESTS [=[@test@]=] index)
  if(index EQUAL -1)
    message(WARNING "korva_test_label: @target@ lists no test @test@ (renamed, or not built again yet)")
  else()
    set_tests_properties([=[@test@]=] PROPERTIES LABELS [=[@labels@]=])
  endif()
endif()
]==] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# korva_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary (never run by the tests).
function(korva_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
