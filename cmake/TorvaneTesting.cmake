# Test helpers.
#
#   tv_test(MODULE NAME SOURCES ... [LIBS ...] [LABELS label])
#     A GoogleTest program whose tests are registered as MODULE.<Suite>.<Test>
#     with the given label (default: unit). Cross-built tests also get "wine"
#     and run through the emulator.
#   tv_fuzz(MODULE NAME SOURCES ... [LIBS ...] [SECONDS n])
#     A libFuzzer target (only with TORVANE_FUZZ); ctest runs it for a bounded
#     time as MODULE.fuzz.NAME.
#   tv_ygg_world_test(MODULE NAME SOURCES ... [LIBS ...] [TIMEOUT s])
#     Linux only: an interop test (root) against real yggdrasil nodes in
#     namespaces the test makes, built with the world helper of the node's
#     tests (tests/overlay/node/ygg_world_linux.cpp).

include(CTest)
if(CMAKE_CROSSCOMPILING)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY LABELS wine)
endif()
set(TORVANE_SANITIZE "" CACHE STRING "Sanitizers for a test build: address,undefined or thread (empty: none)")
if(TORVANE_SANITIZE)
  if(TORVANE_FUZZ OR CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "TORVANE_SANITIZE is for native test builds")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY LABELS sanitize)
  # -O1, as both sanitizers' manuals advise: the checks are inserted before
  # the optimiser runs, so they are the same as at -O2, and the build takes
  # much less time. Line tables are all a report's stack needs (-g1).
  add_compile_options(-fsanitize=${TORVANE_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  if(TORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${TORVANE_SANITIZE})
endif()
if(NOT TORVANE_FUZZ)
  if(CMAKE_CROSSCOMPILING)
    find_package(GTest CONFIG REQUIRED)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

# A tree that runs only some labels need not build the other tests' programs.
set(TORVANE_TEST_LABELS "" CACHE STRING "Semicolon list of labels whose test programs are built (empty: all)")

function(tv_test module name)
  if(TORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(GET T_LABELS 0 first_label)
  if(TORVANE_TEST_LABELS AND NOT first_label IN_LIST TORVANE_TEST_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # gtest_discover_tests cannot carry a list in a property: one label here;
  # cross-built tests get "wine" from the directory label below.
  list(GET T_LABELS 0 T_LABELS)
  set(target test_${module}_${name})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} tv::test_support GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(TORVANE_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_options.cpp)
  endif()
  # Tests with privileges build worlds of namespaces and real daemons whose
  # names carry the test process's id, and touch nothing of the host's own
  # network: they may run side by side like the unit tests.
  gtest_discover_tests(${target}
    TEST_PREFIX "${module}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

function(tv_ygg_world_test module name)
  if(NOT TORVANE_PLATFORM STREQUAL "linux")
    return()
  endif()
  cmake_parse_arguments(Y "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(timeout)
  if(Y_TIMEOUT)
    set(timeout TIMEOUT ${Y_TIMEOUT})
  endif()
  tv_test(${module} ${name}
    SOURCES ${Y_SOURCES} ${PROJECT_SOURCE_DIR}/tests/overlay/node/ygg_world_linux.cpp
    LIBS ${Y_LIBS} tv::json
    LABELS interop
    ${timeout})
endfunction()

function(tv_fuzz module name)
  if(NOT TORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  set(target fuzz_${module}_${name})
  add_executable(${target} ${F_SOURCES})
  add_dependencies(fuzzers ${target})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
  set(seeds)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_test(NAME ${module}.fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=halt_on_error=1
            $<TARGET_FILE:${target}> -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048
            ${corpus} ${seeds})
  set_tests_properties(${module}.fuzz.${name} PROPERTIES LABELS unit TIMEOUT 600)
  file(MAKE_DIRECTORY ${corpus})
endfunction()

if(TORVANE_FUZZ)
  # The fuzz build makes only the fuzz targets and what they link.
  add_custom_target(fuzzers)
  # Everything is instrumented; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
