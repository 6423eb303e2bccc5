# Helpers that keep the per-module CMake files to a few lines.

# velmor_module(<name> SOURCES ... DEPS ...): the library velmor_<name>, included as
# "<name>/header.h" from internal/.
function(velmor_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmor_${name} STATIC ${M_SOURCES})
  target_include_directories(velmor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(velmor_${name} PUBLIC ${M_DEPS})
endfunction()

# velmor_test(<name> SOURCES ... DEPS ... [LABEL unit|integration] [WINDOWS]): one GoogleTest
# executable. On Linux each of its tests is a CTest test of its own. In the Windows build a suite
# runs under Wine as one process (a Wine start costs half a second), and only unit suites and
# those marked WINDOWS are built there.
function(velmor_test name)
  cmake_parse_arguments(T "WINDOWS" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(WIN32 AND NOT T_LABEL STREQUAL "unit" AND NOT T_WINDOWS)
    # Declared, so that the folder's further settings for it hold, but never built or run.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VELMOR_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VELMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VELMOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "windows;${T_LABEL}" TIMEOUT 600
                         ENVIRONMENT "${VELMOR_WINE_ENVIRONMENT}" FIXTURES_REQUIRED wine_prefix)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# velmor_fuzz(<name> SOURCE <file> DEPS ...): a fuzz target with its seed corpus in
# fuzz/corpus/<name>/.
function(velmor_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(VELMOR_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(test fuzz.${name})
    # New inputs go to a scratch folder in the build tree; the seeds in the source tree stay as
    # they are. A unit that is only slow on a loaded machine (the suite runs two at a time beside
    # other tests) is no finding: the timeout sits above the targets' own hang checks, so that a
    # real hang is reported by them with its cause.
    set(scratch ${PROJECT_BINARY_DIR}/fuzz-scratch/${name})
    add_test(NAME ${test}
             COMMAND sh -c "mkdir -p '${scratch}' && exec \"$0\" -max_total_time=20 \
-rss_limit_mb=1024 -max_len=70000 -timeout=25 '${scratch}' '${corpus}'"
                     $<TARGET_FILE:${name}>)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    set(test fuzz.${name}.replay)
    add_test(NAME ${test} COMMAND $<TARGET_FILE:${name}> ${corpus})
  endif()
  set_tests_properties(${test} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# Adds every direct subfolder of <dir> that holds a CMakeLists.txt, in name order.
function(velmor_add_subdirectories dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(sub ${child} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()

# The Wine prefix every Windows suite runs in, as a CTest fixture: made (wineboot) and settled
# first, then served by a persistent Wine server until the last suite has ended. Without it each
# suite's end may start the server's shutdown, and with it the service manager's, just as the
# next suite starts a service.
function(velmor_wine_prefix_fixture)
  set(prefix ${PROJECT_BINARY_DIR}/wineprefix)
  find_program(VELMOR_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine
               NO_CMAKE_FIND_ROOT_PATH)
  set(env WINEPREFIX=${prefix} WINEDEBUG=-all)
  # The last wineboot starts the prefix's own processes (the service manager and the devices)
  # with nothing of the suites' output: they would hold it open, and CTest would wait for them.
  add_test(NAME wine_prefix_up
           COMMAND sh -c "mkdir -p '${prefix}' && '${VELMOR_WINE}' wineboot -i >/dev/null 2>&1 \
&& '${VELMOR_WINESERVER}' -w && '${VELMOR_WINESERVER}' -p </dev/null >/dev/null 2>&1 \
&& '${VELMOR_WINE}' wineboot </dev/null >/dev/null 2>&1")
  add_test(NAME wine_prefix_down COMMAND sh -c "'${VELMOR_WINESERVER}' -k || true")
  set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP wine_prefix ENVIRONMENT "${env}"
                       LABELS windows TIMEOUT 300)
  set_tests_properties(wine_prefix_down PROPERTIES FIXTURES_CLEANUP wine_prefix
                       ENVIRONMENT "${env}" LABELS windows)
endfunction()
