# SPDX-License-Identifier: Apache-2.0
# Runs one bench briefly and checks that it ran to its end and printed what
# it prints when every part works: its rows and its goal lines. Whether a goal
# holds is not checked; a loaded machine misses goals a quiet one holds.
#
#   cmake -DBENCH=<program> -DARG_COUNT=<n> -DARG_0=<arg> ...
#         -DEXPECT_COUNT=<m> -DEXPECT_0=<regex> ... -P check_bench_output.cmake
#
# One variable per item, as a list would not survive the test's command line.
function(numbered_list prefix count out)
  set(items)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      list(APPEND items "${${prefix}_${index}}")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

numbered_list(ARG "${ARG_COUNT}" args)

execute_process(
  COMMAND ${BENCH} ${args}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE progress
  RESULT_VARIABLE result
  TIMEOUT 100)
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BENCH} ${args} ended with ${result}:\n${progress}")
endif()

numbered_list(EXPECT "${EXPECT_COUNT}" expected)
set(missing)
foreach(pattern IN LISTS expected)
  if(NOT output MATCHES "${pattern}")
    string(APPEND missing "\n  ${pattern}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${BENCH} printed no line matching:${missing}")
endif()
