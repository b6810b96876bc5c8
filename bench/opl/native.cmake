# The FM synthesizer beside adplug's two emulators (fetched amd64 packages).
find_path(TV_ADPLUG_INCLUDE adplug/nemuopl.h PATHS ${TV_PEERS}/usr/include NO_DEFAULT_PATH)
find_library(TV_ADPLUG_LIB adplug PATHS ${TV_PEER_LIBDIR} NO_DEFAULT_PATH)
find_library(TV_BINIO_LIB binio PATHS ${TV_PEER_LIBDIR} NO_DEFAULT_PATH)
if(TV_ADPLUG_INCLUDE AND TV_ADPLUG_LIB AND TV_BINIO_LIB)
  tv_native_benchmark(bench_opl SOURCES ${TV_BENCH_DIR}/bench_opl.cpp
    LIBS legacyemu ${TV_ADPLUG_LIB} ${TV_BINIO_LIB})
  target_include_directories(bench_opl PRIVATE ${TV_ADPLUG_INCLUDE} ${TV_ROOT}/tests/legacyemu)
else()
  message(STATUS "bench_opl: adplug not unpacked (scripts/install-deps fetches it), benchmark not built")
endif()
