# Project-wide compile flags and helpers for the per-directory targets.

set(KORVA_WARNINGS -Wall -Wextra)

# On 32-bit targets (armhf) off_t, ino_t and the readdir/stat families default to 32 bits, and readdir fails
# with EOVERFLOW on file systems with 64-bit inode numbers or directory offsets. time_t stays the platform's
# (_TIME_BITS is not set): the system's libraries take it in their interfaces, so time values here are kept
# in 64-bit integers and std::chrono instead.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

# Every function and object in a section of its own, so that a program linked with --gc-sections
# (korva_trim_executable) keeps only the code it can reach.
add_compile_options(-ffunction-sections -fdata-sections)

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
#
# DEPS is the dependency graph, and the build holds every directory to it. A library exports an include root
# of its own (in the build tree, holding only a link named <dir> to its directory), never src/ as a whole, so
# the compiler finds the headers of a library only for targets that link it. And because linking is
# transitive, a check runs before each library compiles: a file that includes "<other>/..." of a library
# that <dir> does not name in its DEPS fails the build.
function(korva_library dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(root ${PROJECT_BINARY_DIR}/include_roots/${dir})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${dir} SYMBOLIC)
  if(srcs)
    add_library(korva_${dir} STATIC ${srcs})
    target_include_directories(korva_${dir} PUBLIC ${root})
    target_compile_options(korva_${dir} PRIVATE ${KORVA_WARNINGS})
    target_link_libraries(korva_${dir} PUBLIC ${ARG_DEPS})
  else()
    add_library(korva_${dir} INTERFACE)
    target_include_directories(korva_${dir} INTERFACE ${root})
    target_link_libraries(korva_${dir} INTERFACE ${ARG_DEPS})
  endif()
  add_library(korva::${dir} ALIAS korva_${dir})
  korva_check_includes(${dir} "${srcs};${headers}" "${ARG_DEPS}")
endfunction()

# The include check of korva_library: a stamp rebuilt whenever a file of the library changes.
function(korva_check_includes dir files deps)
  file(GLOB libraries LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  set(allowed "")
  foreach(d ${deps})
    if(d MATCHES "^korva::(.+)$")
      list(APPEND allowed ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(REPLACE ";" "," allowed "${allowed}")
  string(REPLACE ";" "," libraries "${libraries}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/korva_${dir}_includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} -DALLOWED=${allowed}
            -DLIBRARIES=${libraries} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of korva::${dir} against its DEPS"
    VERBATIM)
  add_custom_target(korva_${dir}_includes DEPENDS ${stamp})
  add_dependencies(korva_${dir} korva_${dir}_includes)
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

# korva_trim_executable(<target>): links the program with only the code it can reach, and protobuf from its
# static archive (see Dependencies.cmake). Code is mapped in large page-cache folios, so unused code of the
# program and of a shared libprotobuf would count in its resident memory. The tests keep the shared library.
function(korva_trim_executable target)
  set_property(TARGET ${target} PROPERTY KORVA_STATIC_PROTOBUF ON)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
endfunction()

# korva_optimize_for_size(<target> FILES <file> ...): compiles the named sources of <target> (paths relative to
# its directory) with -Os in optimized builds. For code that runs at start and stop, on the configuration, for
# the command line or in the local endpoint, speed does not matter, and every byte of code counts: the
# program's code is mapped in large page-cache folios, so nearly all of it is resident once any of it runs.
# The per-message paths stay at the build type's level. A listed file that does not exist fails the
# configuration, so a renamed file does not silently go back to full optimisation.
function(korva_optimize_for_size target)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  get_target_property(dir ${target} SOURCE_DIR)
  set(files "")
  foreach(f ${ARG_FILES})
    if(NOT EXISTS ${dir}/${f})
      message(FATAL_ERROR "korva_optimize_for_size: ${target} has no ${f}")
    endif()
    list(APPEND files ${dir}/${f})
  endforeach()
  set_property(SOURCE ${files} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
               $<$<NOT:$<CONFIG:Debug>>:-Os>)
endfunction()

# korva_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary (never run by the tests).
function(korva_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
