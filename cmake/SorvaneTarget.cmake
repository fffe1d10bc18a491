# Per-target settings: warnings as errors and, when asked, the sanitizers.
function(sorvane_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(SORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# Sources of one folder into the core library.
function(sorvane_core_sources)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(sorvane_core PRIVATE ${srcs})
endfunction()

# One GoogleTest program per call, every test in it registered with CTest under
# the given subsystem label. NO_GTEST_MAIN: one of LIBS brings its own main
# (the window tests start the toolkit first). SERIAL: no other test runs at the
# same time (tests that read what the shared display shows).
#   sorvane_add_test(NAME name LABEL label SOURCES ... [LIBS ...] [ENV VAR=VALUE] [NO_GTEST_MAIN] [SERIAL])
function(sorvane_add_test)
  cmake_parse_arguments(T "NO_GTEST_MAIN;SERIAL" "NAME;LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set(main GTest::gtest_main)
  if(T_NO_GTEST_MAIN)
    set(main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE sorvane_core GTest::gtest GTest::gmock ${main} ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  sorvane_target_settings(${T_NAME})
  # Tests without windows never reach the desktop's session bus, so never the
  # user's own keyring; a test that wants a keyring brings one of its own.
  # (Set by the program itself: gtest_discover_tests passes one ENV entry only.)
  if(NOT T_LABEL STREQUAL "ui")
    target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/NoSessionBus.cpp)
    target_compile_definitions(${T_NAME} PRIVATE
      SORVANE_NO_RUNTIME_DIR="${CMAKE_CURRENT_BINARY_DIR}/no-runtime-dir")
  endif()
  if(T_ENV MATCHES ";")
    message(FATAL_ERROR "${T_NAME}: one ENV entry at most (gtest_discover_tests splits a list)")
  endif()
  set(env "${T_ENV}")
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_LABEL}."
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "${env}" RUN_SERIAL ${serial}
    DISCOVERY_TIMEOUT 60)
endfunction()
