# The librarian's test, on the real OS services, with effects plug-in
# libraries built here from libmodules/fxlibrary.c by the i686 mingw compiler.
if(NOT TV_MINGW_GCC)
  message(WARNING "i686-w64-mingw32-gcc not found: plug-in librarian test skipped")
  return()
endif()

set(fxhlib_dir ${CMAKE_CURRENT_BINARY_DIR}/libmodules)
set(fxhlib_src ${CMAKE_CURRENT_LIST_DIR}/fxlibrary.c)
set(fxhlib_flags ${TV_MINGW_MODULE_FLAGS})
add_custom_command(OUTPUT ${fxhlib_dir}/fxlibrary.dll ${fxhlib_dir}/noenum.dll
  COMMAND ${CMAKE_COMMAND} -E make_directory ${fxhlib_dir}
  COMMAND ${TV_MINGW_GCC} ${fxhlib_flags} -o ${fxhlib_dir}/fxlibrary.dll ${fxhlib_src}
  COMMAND ${TV_MINGW_GCC} ${fxhlib_flags} -DFXH_NO_ENUM -o ${fxhlib_dir}/noenum.dll ${fxhlib_src}
  DEPENDS ${fxhlib_src} ${CMAKE_CURRENT_LIST_DIR}/../modules/plugin_abi.h VERBATIM)
add_custom_target(orvofxhcore_librarian_modules DEPENDS ${fxhlib_dir}/fxlibrary.dll ${fxhlib_dir}/noenum.dll)

# One test body on both platforms: the OS services' NT build over the
# kernel stand-in, and their Windows 9x build (8-bit text) over the VMM
# stand-in; tests/ossrv/win9x holds the platform files.
set(fxh_platform ${CMAKE_SOURCE_DIR}/tests/ossrv/win9x)
tv_test(orvofxhcore_librarian_test LABEL orvofxh SOURCES librarian_test.cpp ${fxh_platform}/contract_nt.cpp
  LIBS orvofxhcore_nt ossrvnt)
tv_test(orvofxhcore_librarian_9x_test LABEL orvofxh SOURCES librarian_test.cpp ${fxh_platform}/contract_9x.cpp
  LIBS orvofxhcore_9x ossrv9x)
foreach(t orvofxhcore_librarian_test orvofxhcore_librarian_9x_test)
  add_dependencies(${t} orvofxhcore_librarian_modules)
  target_include_directories(${t} PRIVATE ${fxh_platform})
  tv_test_build_path(${t} FXH_MODULE_DIR ${fxhlib_dir})
endforeach()
