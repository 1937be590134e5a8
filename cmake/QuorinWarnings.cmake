# SPDX-License-Identifier: Apache-2.0
# Warning flags for project code only: applied per target, never globally, so
# that nothing leaks onto consumers or onto third-party code built with us.
function(quorin_project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wnull-dereference -Wformat=2)
  if(QUORIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
