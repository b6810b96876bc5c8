# The room-effects engine's parameter work beside OpenAL Soft's loopback
# device (libopenal, fetched amd64 packages).
tv_native_core(roomfxcore driver/drivercore SOURCES roomfxdevice.cpp roomfxemitter.cpp roomfxstream.cpp
  roomfxtap.cpp roomfxhmgr.cpp roomfxreverb.cpp panner.cpp rfmath.cpp timearith.cpp)
find_path(TV_OPENAL_INCLUDE AL/alext.h PATHS ${TV_PEERS}/usr/include NO_DEFAULT_PATH)
find_library(TV_OPENAL_LIB openal PATHS ${TV_PEER_LIBDIR} NO_DEFAULT_PATH)
if(TV_OPENAL_INCLUDE AND TV_OPENAL_LIB)
  tv_native_benchmark(bench_roomfx SOURCES ${TV_BENCH_DIR}/bench_roomfx.cpp LIBS roomfxcore ${TV_OPENAL_LIB})
  target_include_directories(bench_roomfx PRIVATE ${TV_OPENAL_INCLUDE} ${TV_BENCH_DIR} ${TV_ROOT}/tests/support)
else()
  message(STATUS "bench_roomfx: OpenAL Soft not unpacked (scripts/install-deps fetches it), benchmark not built")
endif()
