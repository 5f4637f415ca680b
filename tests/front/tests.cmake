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
    # The same scenario under a fixed set of explored schedules (interrupts taken elsewhere).
    add_test(NAME scenario_${n}_explored COMMAND $<TARGET_FILE:wqn> scenario ${s} --explore 8 --seed 1)
    set_tests_properties(scenario_${n}_explored PROPERTIES LABELS scenario TIMEOUT 120
                         PASS_REGULAR_EXPRESSION "8 schedules explored .* no failure")
  endforeach()
  # Two hundred schedules finish and say how many of them were distinct.
  add_test(NAME scenario_explore_200
           COMMAND $<TARGET_FILE:wqn> scenario ${PROJECT_SOURCE_DIR}/scenarios/null_modem_pair.scn --explore 200)
  set_tests_properties(scenario_explore_200 PROPERTIES LABELS scenario TIMEOUT 300
                       PASS_REGULAR_EXPRESSION "200 schedules explored \\(seeds 1 to 200\\), [1-9][0-9]* distinct")
  add_test(NAME scenario_failure_names_its_line
           COMMAND $<TARGET_FILE:wqn> scenario ${CMAKE_CURRENT_LIST_DIR}/failing.scn)
  set_tests_properties(scenario_failure_names_its_line PROPERTIES LABELS scenario TIMEOUT 60
                       PASS_REGULAR_EXPRESSION "failing\\.scn:7: expected \"pong\"")
endif()
