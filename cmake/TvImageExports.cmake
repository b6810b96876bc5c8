cmake_policy(SET CMP0057 NEW)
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

# With READELF (VxD images): the image's dynamic symbol table defines
# nothing but EXPORTS.
if(READELF)
  execute_process(COMMAND ${READELF} --dyn-syms -W ${IMAGE} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf cannot read ${IMAGE}")
  endif()
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line IN LISTS lines)
    # Num: Value Size Type Bind Vis Ndx Name
    if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +([A-Z0-9]+) +([^ @]+)")
      if(NOT CMAKE_MATCH_1 STREQUAL "UND" AND NOT CMAKE_MATCH_2 IN_LIST EXPORTS)
        file(REMOVE ${IMAGE})
        message(FATAL_ERROR "${IMAGE} exports ${CMAKE_MATCH_2}; a VxD image exports only ${EXPORTS}")
      endif()
    endif()
  endforeach()
endif()
