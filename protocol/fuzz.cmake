# libFuzzer target for the packet receipt. Built only with -DQX_FUZZ=ON and
# clang; the top-level build then instruments every library already.
if(QX_FUZZ)
  add_executable(packet_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/packet_fuzz.cc)
  target_link_libraries(packet_fuzz PRIVATE qx_protocol qx_warnings)
  target_link_options(packet_fuzz PRIVATE -fsanitize=fuzzer)
endif()
