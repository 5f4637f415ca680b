# The front end's unit tests need its library; every shipped scenario runs as a test, and one
# that must fail shows that a failure names its line.
if(TARGET test_front)
  target_link_libraries(test_front PRIVATE wqnfront wqndevice)
endif()
if(TARGET wqn)
  file(GLOB _scenarios CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scenarios/*.scn)
  foreach(s IN LISTS _scenarios)
    get_filename_component(n ${s} NAME_WE)
    add_test(NAME scenario_${n} COMMAND $<TARGET_FILE:wqn> scenario ${s})
    set_tests_properties(scenario_${n} PROPERTIES LABELS scenario TIMEOUT 120)
  endforeach()
  add_test(NAME scenario_failure_names_its_line
           COMMAND $<TARGET_FILE:wqn> scenario ${CMAKE_CURRENT_LIST_DIR}/failing.scn)
  set_tests_properties(scenario_failure_names_its_line PROPERTIES LABELS scenario TIMEOUT 60
                       PASS_REGULAR_EXPRESSION "failing\\.scn:7: expected \"pong\"")
endif()
