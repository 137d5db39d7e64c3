# Read by CTest after the fault tests were discovered: they belong to the link layer
# and to the fault suite (ctest -L faults).
if(test_link_fault_TESTS)
  set_tests_properties(${test_link_fault_TESTS} PROPERTIES LABELS "link;faults")
endif()
