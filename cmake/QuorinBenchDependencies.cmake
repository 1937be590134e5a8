# SPDX-License-Identifier: Apache-2.0
# The benchmarks need Google Benchmark and the peer UDP layers they compare
# with (libuv, Asio); nothing else in the project does. Sets
# QUORIN_BENCH_MISSING to the list of what was not found.
find_package(benchmark QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBUV QUIET IMPORTED_TARGET libuv)
endif()
find_path(ASIO_INCLUDE_DIR asio.hpp)

set(QUORIN_BENCH_MISSING)
if(NOT benchmark_FOUND)
  list(APPEND QUORIN_BENCH_MISSING "Google Benchmark (libbenchmark-dev)")
endif()
if(NOT LIBUV_FOUND)
  list(APPEND QUORIN_BENCH_MISSING "libuv (libuv1-dev)")
endif()
if(NOT ASIO_INCLUDE_DIR)
  list(APPEND QUORIN_BENCH_MISSING "Asio (libasio-dev)")
endif()
