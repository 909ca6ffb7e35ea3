# Helpers that turn the folder layout into targets, so that adding a source, a test,
# a benchmark or a tool is only a matter of adding a file.

set(QB_EMPTY_SOURCE ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)

# What the precompiled headers hold: the library headers that most units include, Asio's
# coroutines first, whose parsing is much of each unit's time. Only library headers, so
# that a change to one of ours never makes them again.
set(QB_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <functional> <memory>
  <mutex> <optional> <string> <string_view> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)

# A static library from every .cpp of a folder (an empty folder gets a placeholder).
function(qb_module name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    set(sources ${QB_EMPTY_SOURCE})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# One GoogleTest program per tests/unit/<folder>/<name>_test.cpp.
function(qb_unit_tests folder library)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/${folder}/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    set(target ${folder}_${stem})
    set_property(GLOBAL APPEND PROPERTY QB_UNIT_TESTS_${folder} ${target})
    add_executable(${target} ${test})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${library} ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target} REUSE_FROM qb_test_pch)
    target_compile_definitions(${target} PRIVATE
      QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QB_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit TIMEOUT 300)
  endforeach()
endfunction()

# One Google Benchmark program per bench/<name>.cpp, linked against everything (the
# bridge's library brings the others). The names after STANDALONE are plain programs
# with a main of their own that need none of our libraries.
function(qb_benchmarks)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "STANDALONE")
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(bench ${benches})
    get_filename_component(stem ${bench} NAME_WE)
    add_executable(bench_${stem} ${bench})
    set_target_properties(bench_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    if(NOT stem IN_LIST arg_STANDALONE)
      target_link_libraries(bench_${stem} PRIVATE qb_bridge benchmark::benchmark)
      target_precompile_headers(bench_${stem} REUSE_FROM qb_pch)
    endif()
  endforeach()
endfunction()

# Developer tools: tools/<name>.cpp, linked against the engine.
function(qb_tools)
  file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp)
  foreach(tool ${tools})
    get_filename_component(stem ${tool} NAME_WE)
    add_executable(${stem} ${tool})
    target_link_libraries(${stem} PRIVATE randomx qb_base)
  endforeach()
endfunction()

# End-to-end tests: tests/e2e/test_<name>.py, each run with the Python standard library
# against the real binary.
function(qb_e2e_tests)
  find_program(PYTHON3 python3 REQUIRED)
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
  foreach(script ${scripts})
    get_filename_component(stem ${script} NAME_WE)
    set(command ${PYTHON3} -m unittest -v ${stem})
    set(environment "QUORLAN_BRIDGE_BIN=$<TARGET_FILE:quorlan-bridge>" "RXHASH_BIN=$<TARGET_FILE:rxhash>"
      "DENY_WRITE_EXECUTE_BIN=$<TARGET_FILE:deny_write_execute>" "QB_BINARY_DIR=${CMAKE_BINARY_DIR}"
      "QB_SANITIZE=${QB_SANITIZE}")
    if(QB_SANITIZE)
      # A sanitized bridge may be killed, or its standard error may go unread: its reports
      # go to files instead, and the test fails if it leaves any.
      set(reports ${CMAKE_BINARY_DIR}/sanitizer-reports/e2e_${stem})
      set(command ${CMAKE_COMMAND} -DREPORTS=${reports} -P ${CMAKE_SOURCE_DIR}/cmake/sanitizer_reports.cmake
        ${command})
      foreach(sanitizer ASAN UBSAN TSAN)
        list(APPEND environment "${sanitizer}_OPTIONS=log_path=${reports}/report")
      endforeach()
    endif()
    add_test(NAME e2e_${stem} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    # The end-to-end tests are the longest: started first, they do not end a run alone.
    set_tests_properties(e2e_${stem} PROPERTIES
      LABELS e2e TIMEOUT 600 COST 1000 ENVIRONMENT "${environment}")
  endforeach()
endfunction()

include(GoogleTest)
