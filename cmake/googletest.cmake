# GoogleTest from Debian's sources, built with this project's flags (so it works for -m32).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
if(NOT TARGET gtest)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)
# GoogleTest's own sources are not ours to keep warning-free under -Werror.
foreach(_gt gtest gtest_main)
  if(TARGET ${_gt})
    target_compile_options(${_gt} PRIVATE -w)
  endif()
endforeach()
