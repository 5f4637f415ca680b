# End-to-end tests: real programs (pyserial, lrzsz, tshark) against a running wqn. They use
# host ptys and sockets, so they run one at a time and stay out of the sanitizer run.
if(TARGET wqn)
  foreach(script rfc2217_loopback rfc2217_hangup rfc2217_departure pty_loopback lrzsz_null_modem capture_tshark demo_and_cli run_files line_capture control ctl_replug host_stall)
    add_test(NAME e2e_${script}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/${script}.py $<TARGET_FILE:wqn>
             WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_${script} PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 240)
  endforeach()
endif()
