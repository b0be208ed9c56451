# Helpers shared by every folder. Every source file is named in its folder's
# CMakeLists.txt: adding a file means adding its name there.

# qx_library(NAME SOURCES f... DEPS lib...)
function(qx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE qx_warnings)
endfunction()

# qx_tests(NAME SOURCES f... DEPS lib... [LABELS l...])
# One GoogleTest binary in build/tests, its tests discovered into ctest.
function(qx_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT QX_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # QX_BUILD_DIR and QX_SOURCE_DIR come with qx_testing.
  target_link_libraries(${name} PRIVATE ${A_DEPS} qx_testing GTest::gtest
                        GTest::gtest_main qx_warnings Threads::Threads)
  set(_labels unit)
  if(A_LABELS)
    set(_labels ${A_LABELS})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES TIMEOUT 120 LABELS "${_labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# qx_program(NAME SOURCES f... DEPS lib...)
function(qx_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qx_warnings)
endfunction()
