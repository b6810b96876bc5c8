# The software synthesizer beside FluidSynth on the same SF2 bank
# (timgm6mb-soundfont; libfluidsynth3 for the library, the i386
# development package for the header, which is the same on every
# architecture).
find_path(TV_FLUIDSYNTH_INCLUDE fluidsynth.h)
find_library(TV_FLUIDSYNTH_LIB NAMES fluidsynth libfluidsynth.so.3)
find_package(Python3 COMPONENTS Interpreter)
set(TV_SF2 /usr/share/sounds/sf2/TimGM6mb.sf2)
if(TV_FLUIDSYNTH_INCLUDE AND TV_FLUIDSYNTH_LIB AND Python3_FOUND AND EXISTS ${TV_SF2})
  # The set with its releases at their shortest: its voices end at their
  # note-off, as FluidSynth's with theirs cut (fluidpeer.h), so that both
  # sides sound the same voices.
  set(_set ${CMAKE_BINARY_DIR}/bench/gm-cut.kts)
  add_custom_command(OUTPUT ${_set}
    COMMAND ${Python3_EXECUTABLE} ${TV_ROOT}/scripts/make-kts gm-cut ${TV_SF2} ${_set}
    DEPENDS ${TV_ROOT}/scripts/make-kts ${TV_SF2}
    COMMENT "Building the General MIDI wavetable set with its releases cut")
  add_custom_target(bench_swsynth_set DEPENDS ${_set})
  tv_native_benchmark(bench_swsynth SOURCES ${TV_BENCH_DIR}/bench_swsynth.cpp
    ${TV_ROOT}/tests/driver/swsynth/swsynth_support.cpp
    LIBS swsynth ${TV_FLUIDSYNTH_LIB})
  target_include_directories(bench_swsynth PRIVATE ${TV_FLUIDSYNTH_INCLUDE} ${TV_ROOT}/tests/driver/swsynth)
  target_compile_definitions(bench_swsynth PRIVATE SWSYNTH_GM_SET="${_set}" SWSYNTH_SF2="${TV_SF2}")
  add_dependencies(bench_swsynth bench_swsynth_set)
else()
  message(STATUS "bench_swsynth: FluidSynth, python3 or the SF2 bank missing, benchmark not built")
endif()

# The synthesizer device (client, lock, blocks on the card's notifications)
# over stubs of the OS services, the audio device and the card's wave
# output, beside FluidSynth on the same notes and SF2 bank.
if(TARGET bench_swsynth)
  tv_native_core(swsynthdevice driver/swsynth SOURCES swsynthdevice.cpp swsynthclient.cpp ktsservices.cpp)
  target_include_directories(swsynthdevice PUBLIC ${TV_ROOT}/driver/swsynth ${TV_ROOT}/driver/include
                             ${TV_ROOT}/driver/drivercore/include)
  target_link_libraries(swsynthdevice PUBLIC swsynth)
  tv_native_benchmark(bench_swsynth_device SOURCES ${TV_BENCH_DIR}/bench_swsynth_device.cpp
    ${TV_ROOT}/driver/midiparser.cpp LIBS swsynthdevice ${TV_FLUIDSYNTH_LIB})
  target_include_directories(bench_swsynth_device PRIVATE ${TV_FLUIDSYNTH_INCLUDE} ${TV_ROOT}/bench/roomfx
                             ${TV_ROOT}/tests/support)
  target_compile_definitions(bench_swsynth_device PRIVATE SWSYNTH_GM_SET="${_set}" SWSYNTH_SF2="${TV_SF2}")
  add_dependencies(bench_swsynth_device bench_swsynth_set)
endif()
