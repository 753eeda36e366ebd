# The layering check on a planted tree: each form of an upward include is reported (quoted,
# angle brackets, a relative path), and includes that point down or stay inside are not.
cmake_minimum_required(VERSION 3.25)
set(fixture ${CMAKE_CURRENT_LIST_DIR}/fixture)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DFACTS=${fixture}/layers.cmake -DSOURCE_DIR=${fixture}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the planted upward includes passed:\n${report}")
endif()
set(faults "")
foreach(file quoted.hpp angled.hpp relative.cpp)
  if(NOT report MATCHES "src/low/${file}: low includes high, which sits above it")
    string(APPEND faults "src/low/${file} is not reported\n")
  endif()
endforeach()
foreach(file fine.hpp fine.cpp api.hpp)
  if(report MATCHES "/${file}:")
    string(APPEND faults "${file} is reported, yet its includes are in order\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}the check said:\n${report}")
endif()
