# Per-target settings: warnings as errors and, when asked, the sanitizers.
function(sorvane_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(SORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# Code that only tests run: not optimised, and with line tables only for the
# debugger and the sanitizers' reports. GoogleTest's macros expand to a lot of
# code, and optimising it (under the sanitizers above all) was most of what a
# build cost; the tests' time goes into the product's code, which keeps the
# build type's flags.
set(SORVANE_TEST_CODE_OPTIONS -O0 -g1 CACHE STRING "Compiler options of test-only code in optimised builds")
function(sorvane_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${SORVANE_TEST_CODE_OPTIONS}>)
endfunction()

# Precompiled headers: the heavy system headers (the standard library,
# GoogleTest, wxWidgets, cpp-httplib), parsed once per kind of target instead of
# once per source. Only headers in <>, so that the precompiled header is the same
# in every clone and ccache serves it, and the sources that use it, to a second
# clone. Test programs of one kind share one precompiled header (they are
# compiled with the same options).
option(SORVANE_PCH "Precompile the heavy system headers" ON)
set(SORVANE_PCH_STD <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional>
    <iostream> <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)

# sorvane_pch(target header...): a precompiled header of the target's own.
function(sorvane_pch target)
  if(SORVANE_PCH)
    target_precompile_headers(${target} PRIVATE ${SORVANE_PCH_STD} ${ARGN})
  endif()
endfunction()

# sorvane_test_pch(target kind LIBS lib... HEADERS header...): the precompiled
# header of the test programs of this kind, made once by a program of its own
# (support/PchOwner.cpp) that links the same libraries.
function(sorvane_test_pch target kind)
  if(NOT SORVANE_PCH)
    return()
  endif()
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  set(owner sorvane_pch_${kind})
  if(NOT TARGET ${owner})
    add_executable(${owner} ${PROJECT_SOURCE_DIR}/tests/support/PchOwner.cpp)
    target_link_libraries(${owner} PRIVATE ${P_LIBS})
    target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    sorvane_target_settings(${owner})
    sorvane_test_code(${owner})
    sorvane_pch(${owner} ${P_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# Sources of one folder into the core library.
function(sorvane_core_sources)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(sorvane_core PRIVATE ${srcs})
endfunction()

# One GoogleTest program per call, every test in it registered with CTest under
# the given subsystem label. NO_GTEST_MAIN: one of LIBS brings its own main
# (the window tests start the toolkit first). SERIAL: no other test runs at the
# same time (tests that read what the shared display shows). COST: about how
# many seconds each test of the program takes, when that is long, so that CTest
# starts them first and the run does not end waiting for one of them.
#   sorvane_add_test(NAME name LABEL label SOURCES ... [LIBS ...] [ENV VAR=VALUE] [NO_GTEST_MAIN] [SERIAL]
#                    [COST seconds])
function(sorvane_add_test)
  cmake_parse_arguments(T "NO_GTEST_MAIN;SERIAL" "NAME;LABEL;COST" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set(main GTest::gtest_main)
  if(T_NO_GTEST_MAIN)
    set(main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE sorvane_core GTest::gtest GTest::gmock ${main} ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  sorvane_target_settings(${T_NAME})
  sorvane_test_code(${T_NAME})
  if(T_LABEL STREQUAL "ui")
    sorvane_test_pch(${T_NAME} ui LIBS sorvane_ui GTest::gtest GTest::gmock
                     HEADERS <gtest/gtest.h> <gmock/gmock.h> <wx/wx.h>)
  else()
    sorvane_test_pch(${T_NAME} tests LIBS sorvane_core GTest::gtest GTest::gmock
                     HEADERS <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  # Tests without windows never reach the desktop's session bus, so never the
  # user's own keyring; a test that wants a keyring brings one of its own.
  # (Set by the program itself: gtest_discover_tests passes one ENV entry only.)
  if(NOT T_LABEL STREQUAL "ui")
    target_link_libraries(${T_NAME} PRIVATE sorvane_no_session_bus)
    sorvane_test_paths(${T_NAME} SORVANE_NO_RUNTIME_DIR "${CMAKE_CURRENT_BINARY_DIR}/no-runtime-dir")
  endif()
  if(T_ENV MATCHES ";")
    message(FATAL_ERROR "${T_NAME}: one ENV entry at most (gtest_discover_tests splits a list)")
  endif()
  set(env "${T_ENV}")
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # Name-value pairs: an empty value would drop out of the list and pair the
  # names after it with the wrong values.
  set(properties LABELS ${T_LABEL} RUN_SERIAL ${serial})
  if(env)
    list(APPEND properties ENVIRONMENT "${env}")
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_LABEL}."
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Paths of built programs and data files that a test or bench program uses, as
# NAME path pairs (generator expressions allowed). NAME becomes a macro for a
# char array of support/TestPaths.h (which declares every NAME), defined in a
# source generated for the program. The paths differ from one build folder to
# the next: off the command line, they leave the program's other objects the
# same in every clone, so ccache serves a second clone the first one's objects.
#   sorvane_test_paths(target NAME path [NAME path ...])
function(sorvane_test_paths target)
  get_target_property(names ${target} SORVANE_TEST_PATH_NAMES)
  if(NOT names)
    # The first paths of this program: its generated source, written from the
    # property that this and later calls fill.
    set(names)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(file ${binary_dir}/${target}_paths.cpp)
    file(GENERATE OUTPUT ${file} CONTENT
         "// Generated by CMake: where ${target} finds what it runs and reads.\n#include \"support/TestPaths.h\"\n\nnamespace test_paths {\n\n$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},SORVANE_TEST_PATH_LINES>>\n}  // namespace test_paths\n")
    target_sources(${target} PRIVATE ${file})
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    if(name IN_LIST names)
      message(FATAL_ERROR "${target}: test path ${name} given twice")
    endif()
    list(APPEND names ${name})
    set_property(TARGET ${target} APPEND_STRING PROPERTY SORVANE_TEST_PATH_LINES
                 "const char ${name}_path[] = \"${value}\";\n")
    sorvane_test_path_names(${target} ${name})
  endwhile()
  set_target_properties(${target} PROPERTIES SORVANE_TEST_PATH_NAMES "${names}")
endfunction()

# For a library of test code that uses test paths: the macros only; every
# program that links it gives their paths with sorvane_test_paths.
#   sorvane_test_path_names(target NAME [NAME ...])
function(sorvane_test_path_names target)
  foreach(name ${ARGN})
    target_compile_definitions(${target} PRIVATE ${name}=test_paths::${name}_path)
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()
