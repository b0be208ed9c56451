# Benchmark driver of the server: times trivial builds through a running
# zebServer (scripts/bench_server.sh).
qx_program(zeb_server_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_driver_main.cc
           DEPS qx_protocol qx_platform)
