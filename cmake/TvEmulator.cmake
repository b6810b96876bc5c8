# The build makes i386 programs. Where the host kernel cannot run them (an
# x86-64 kernel without 32-bit emulation), they run under qemu-i386, which
# still gives a 32-bit Linux process: tests, tools and custom commands all go
# through TV_RUN_PREFIX, and scripts/run32 reads it from tv-run-prefix in the
# build folder, so programs are probed once, here.
set(_probe_src ${CMAKE_BINARY_DIR}/tv-probe32.c)
set(_probe_bin ${CMAKE_BINARY_DIR}/tv-probe32)
file(WRITE ${_probe_src} "int main(void) { return sizeof(void*) == 4 ? 0 : 1; }\n")
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${_probe_src} -o ${_probe_bin}
                RESULT_VARIABLE _cc_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _cc_rc EQUAL 0)
  message(FATAL_ERROR "the C compiler cannot build i386 programs (install g++-multilib)")
endif()
execute_process(COMMAND ${_probe_bin} RESULT_VARIABLE _run_rc OUTPUT_QUIET ERROR_QUIET)
if(_run_rc EQUAL 0)
  set(TV_RUN_PREFIX "")
  message(STATUS "i386 programs run natively")
else()
  find_program(TV_QEMU_I386 qemu-i386)
  if(NOT TV_QEMU_I386)
    message(FATAL_ERROR "this kernel cannot run i386 programs and qemu-i386 is missing (install qemu-user)")
  endif()
  set(TV_RUN_PREFIX ${TV_QEMU_I386})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TV_QEMU_I386})
  message(STATUS "i386 programs run under ${TV_QEMU_I386}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/tv-run-prefix "${TV_RUN_PREFIX}")
