# The plug-in call guard (the wrappers and their FPU bracket) over stubs,
# beside direct calls into the same gain/echo code built natively; twice:
# as the host is built for plug-ins (-mstackrealign) and without.
foreach(variant plain realign)
  tv_native_core(fxhguard_${variant} orvofxh/orvofxhcore SOURCES fpuwrappers.cpp fxhwrap.cpp)
  target_include_directories(fxhguard_${variant} PUBLIC ${TV_ROOT}/orvofxh/orvofxhcore)
  set(name bench_fxhost)
  if(variant STREQUAL "realign")
    # x86-64 has no 4-byte incoming boundary to assume; realignment alone.
    target_compile_options(fxhguard_${variant} PRIVATE -mstackrealign)
    set(name bench_fxhost_realign)
  endif()
  tv_native_benchmark(${name} SOURCES ${TV_BENCH_DIR}/bench_fxhost.cpp ${TV_ROOT}/tests/support/gainecho.c
    LIBS fxhguard_${variant})
  target_include_directories(${name} PRIVATE ${TV_ROOT}/bench/roomfx ${TV_ROOT}/tests/support)
  target_compile_definitions(${name} PRIVATE FXH_BENCH_VARIANT="${variant}")
  if(variant STREQUAL "realign")
    target_compile_options(${name} PRIVATE -mstackrealign)
  endif()
endforeach()
