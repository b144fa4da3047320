# Helpers shared by the subsystem CMakeLists files.
#
# Each subsystem directory holds a unit per concept: foo.h, foo.cc and
# (where CODING.md says a unit has tests of its own) foo_test.cc side by
# side.  brindle_library() builds every non-test source of a directory into
# one static library; brindle_unit_tests() builds every *_test.cc of it
# into one GoogleTest binary.  Globbing keeps a new unit from needing a
# CMake edit.

# The libraries go into the programs, so they are built like them: without
# exceptions, so that no unit (a destructor is enough) pulls the C++
# unwinder and its start-up work into a program.
function(brindle_library name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

function(brindle_unit_tests name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(NOT BRINDLE_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_LINK} brindle_testkit GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# The shipped programs.  The C++ runtime is linked statically so that a run
# does not pay for loading and relocating it (test is started thousands of
# times by shell scripts; its cost is its start-up).
#
# Ninja gives every executable a phony alias named after its output file,
# and "test" and "install" are already CMake's own targets there.  So the
# program is linked under a private name in link/ and copied to bin/ under
# its real name.
function(brindle_program target output_name)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "brindle-${output_name}"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/link")
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  if(BRINDLE_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set(copy "${CMAKE_BINARY_DIR}/bin/${output_name}")
  add_custom_command(OUTPUT "${copy}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/bin"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${copy}"
    DEPENDS ${target}
    COMMENT "Placing ${output_name} in bin/")
  add_custom_target(${target}_placed ALL DEPENDS "${copy}")
endfunction()

if(BRINDLE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
