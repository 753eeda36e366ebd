# zoravik_e2e_tests(PREFIX <prefix>): registers every *.test.mjs file of the calling folder as one
# CTest test "<prefix>.<name>" run by Node's test runner against the built program (ZORAVIK_BIN).
# Other end-to-end folders include this file and call it.
function(zoravik_e2e_tests)
  cmake_parse_arguments(E "" "PREFIX" "" ${ARGN})
  if(NOT TARGET zoravik)
    return()
  endif()
  find_program(NODE_EXECUTABLE node)
  if(NOT NODE_EXECUTABLE)
    message(WARNING "node not found: end-to-end tests in ${CMAKE_CURRENT_SOURCE_DIR} are not registered")
    return()
  endif()
  file(GLOB e2e_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
  foreach(file ${e2e_tests})
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME ${E_PREFIX}.${name} COMMAND ${NODE_EXECUTABLE} --test ${file})
    set_tests_properties(${E_PREFIX}.${name} PROPERTIES
      TIMEOUT 300
      LABELS e2e
      ENVIRONMENT "ZORAVIK_BIN=$<TARGET_FILE:zoravik>;ZORAVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZORAVIK_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
