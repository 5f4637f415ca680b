# The replay test links the fuzz targets' code (absent when FuzzedDataProvider.h is).
if(TARGET test_fuzz)
  if(TARGET wqnfuzz)
    target_link_libraries(test_fuzz PRIVATE wqnfuzz)
    target_compile_definitions(test_fuzz PRIVATE WQN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  else()
    set_target_properties(test_fuzz PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
