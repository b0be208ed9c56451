# The worker's session benchmark: a program that prints figures, not a test.
add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cc)
target_link_libraries(session_bench PRIVATE qx_worker qx_warnings)
