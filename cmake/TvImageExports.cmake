# Checks that a driver image exports each of its entry points:
#   cmake -DNM=nm -DIMAGE=x.sys -DEXPORTS="DriverEntry;..." -P TvImageExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${IMAGE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${IMAGE}")
endif()
foreach(sym IN LISTS EXPORTS)
  if(NOT symbols MATCHES "[ \t][TDBRW] ${sym}\n")
    file(REMOVE ${IMAGE}) # so that the next build links it again
    message(FATAL_ERROR "${IMAGE} does not export ${sym} (declare it with default visibility)")
  endif()
endforeach()
