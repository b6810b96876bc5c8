# The A/52 decoder beside liba52 (fetched amd64 package) and libavcodec's
# float and fixed-point decoders (libavcodec-dev). The decoder tests' helpers
# rewrite the frames without dither for the check that precedes the timing.
find_path(TV_A52_INCLUDE a52dec/a52.h PATHS ${TV_PEERS}/usr/include NO_DEFAULT_PATH)
find_library(TV_A52_LIB a52 PATHS ${TV_PEER_LIBDIR} NO_DEFAULT_PATH)
find_path(TV_AVCODEC_INCLUDE libavcodec/avcodec.h)
find_library(TV_AVCODEC_LIB avcodec)
find_library(TV_AVUTIL_LIB avutil)
if(TV_A52_INCLUDE AND TV_A52_LIB AND TV_AVCODEC_INCLUDE AND TV_AVCODEC_LIB AND TV_AVUTIL_LIB)
  set(_a52_tests ${TV_ROOT}/tests/tvac3/tvac3dec/a52)
  tv_native_benchmark(bench_ac3 SOURCES ${TV_BENCH_DIR}/bench_ac3.cpp ${_a52_tests}/a52_test_util.cpp
    LIBS tvac3dec ${TV_A52_LIB} ${TV_AVCODEC_LIB} ${TV_AVUTIL_LIB} m)
  target_include_directories(bench_ac3 PRIVATE ${TV_A52_INCLUDE} ${TV_AVCODEC_INCLUDE} ${_a52_tests}
    ${TV_ROOT}/tvac3/tvac3dec)
else()
  message(STATUS "bench_ac3: liba52 (scripts/install-deps fetches it) or libavcodec missing, benchmark not built")
endif()
