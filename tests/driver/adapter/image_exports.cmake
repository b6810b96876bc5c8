# The audio driver image exports its entry point and nothing else:
#   cmake -DNM=nm -DIMAGE=tvaudnt.sys -P image_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${IMAGE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${IMAGE}")
endif()
string(REGEX MATCHALL "[ \t][A-Za-z] [^\n]+" entries "${symbols}")
list(LENGTH entries count)
if(NOT count EQUAL 1 OR NOT symbols MATCHES "[ \t]T DriverEntry\n")
  message(FATAL_ERROR "${IMAGE} must export DriverEntry alone; it exports:\n${symbols}")
endif()
