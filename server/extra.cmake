# Benchmark driver of the server: times trivial builds through a running
# zebServer (scripts/bench_server.sh).
qx_program(zeb_server_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_driver_main.cc
           DEPS qx_protocol qx_platform)

# The sanitizers intercept crypt(), and their interceptor only finds the real
# function when libcrypt is loaded at start-up; PAM's pam_unix loads it later
# (dlopen) and would call through a null pointer. Load it up front.
if(QX_SANITIZE)
  find_library(QX_CRYPT_LIB crypt)
  if(QX_CRYPT_LIB)
    # The dispatcher's tests log on through PAM as well.
    foreach(t zebServer qx_dispatcher_tests)
      if(TARGET ${t})
        target_link_libraries(${t} PRIVATE -Wl,--no-as-needed ${QX_CRYPT_LIB} -Wl,--as-needed)
      endif()
    endforeach()
  endif()
endif()

# Every build starts a new zebServer process as its worker; without the
# dynamic relocations of the C++ runtime a worker starts about a millisecond
# sooner. The sanitizers want their own runtime linking, so only without them.
if(NOT QX_SANITIZE AND NOT QX_FUZZ)
  target_link_options(zebServer PRIVATE -static-libstdc++ -static-libgcc)
endif()
