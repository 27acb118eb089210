# Read by ctest after the tests a discovery file adds: gives those whose name
# matches VORM_SLOW_MATCH (all when it is empty) the labels in
# VORM_SLOW_LABELS (gtest_discover_tests cannot pass a list of labels through
# to its tests). VORM_SLOW_TESTS_FILE names the discovery file.
if(EXISTS "${VORM_SLOW_TESTS_FILE}")
  file(STRINGS "${VORM_SLOW_TESTS_FILE}" _vorm_lines REGEX "^add_test\\(")
  foreach(_vorm_line IN LISTS _vorm_lines)
    if(_vorm_line MATCHES "^add_test\\(\\[=\\[([^]]*)\\]=\\]")
      set(_vorm_name "${CMAKE_MATCH_1}")
      if("${VORM_SLOW_MATCH}" STREQUAL "" OR _vorm_name MATCHES "${VORM_SLOW_MATCH}")
        set_tests_properties("${_vorm_name}" PROPERTIES LABELS "${VORM_SLOW_LABELS}")
      endif()
    endif()
  endforeach()
endif()
