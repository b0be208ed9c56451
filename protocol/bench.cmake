# Benchmark programs (not tests): each prints its figures when run.
add_executable(transfer_bench ${CMAKE_CURRENT_SOURCE_DIR}/transfer_bench.cc)
target_link_libraries(transfer_bench PRIVATE qx_protocol qx_warnings)
