# Helpers that every folder uses to declare its targets.
#
#   tv_library(name SOURCES ... [LIBS ...] [PUBLIC_DIR dir | NO_PUBLIC_HEADERS])
#                                                  driver code, static
#   tv_dual_library(name SOURCES ... [LIBS ...] [PUBLIC_DIR dir])
#                                                  driver code built twice:
#                                                  name_nt (UTF-16 text) and
#                                                  name_9x (8-bit text)
#   tv_public_headers(name dir)                    only dir is public (see
#                                                  below)
#   tv_test_access(target)                         target_testaccess: the
#                                                  folder opened to its tests
#   tv_platform_library(name SOURCES ... [LIBS ...] [PUBLIC_DIR dir])
#                                                  a stand-in layer, shared,
#                                                  default visibility
#   tv_driver_image(name SOURCES ... [LIBS ...] [EXPORTS sym ...])
#                                                  a deliverable: a shared
#                                                  object exporting only its
#                                                  entry points
#   tv_vxd_image(name SOURCES ... [LIBS ...])     a Windows 9x VxD: name.vxd
#                                                  in the image folder,
#                                                  exporting only its
#                                                  declaration block DDB
#   tv_test(name LABEL label SOURCES ... [LIBS ...] [SHARDS n])
#                                                  a GoogleTest program; a
#                                                  long one runs as n shards
#   tv_test_build_path(target NAME path)           a file the build makes,
#                                                  for a test program (below)
#   tv_benchmark(name SOURCES ... [LIBS ...])      an i386 benchmark program
#   tv_plugin_callable([TARGETS ...] [SOURCES ...])
#                                                  code that plug-in libraries
#                                                  call, built for the stack
#                                                  they keep (below)

set(TV_DRIVER_FLAGS -fno-exceptions -fcheck-new)

function(tv_driver_code target)
  target_compile_options(${target} PRIVATE ${TV_DRIVER_FLAGS})
  target_link_libraries(${target} PUBLIC tvinclude)
endfunction()

# A library's users see only the headers in DIR, a folder below the
# library's own; the rest of its folder is private to it. With DIR empty no
# header of the folder is public: its users reach it only by the names it
# defines (a miniport's creation routine, bound at link time). Its own tests
# that must reach the internals link name_testaccess, which puts the folder
# back on their include path; only the library's test folder
# (tests/<folder>), fuzz/, bench/ and the test folders that declare they
# serve the library's folder (TV_TESTS_SERVE) may link it
# (tv_write_target_graph fails the configure step otherwise). Every public
# header compiles on its own with the library's public include path
# (name_alone; where libraries share a folder, the first to declare it), so
# a public header that reaches a private one fails the build.
function(tv_public_headers name dir)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  tv_test_access(${name})
  if(dir STREQUAL "")
    return()
  endif()
  set(public ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${public})
    message(FATAL_ERROR "${name}: public header folder ${public} does not exist")
  endif()
  target_include_directories(${name} PUBLIC ${public})
  # Libraries that share a folder share its public headers: one check serves.
  get_property(checked GLOBAL PROPERTY TV_PUBLIC_DIRS_CHECKED)
  if(public IN_LIST checked)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY TV_PUBLIC_DIRS_CHECKED ${public})
  file(GLOB headers RELATIVE ${public} CONFIGURE_DEPENDS ${public}/*.h)
  set(units "")
  foreach(header IN LISTS headers)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_alone/${header}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
    list(APPEND units ${unit})
  endforeach()
  add_library(${name}_alone OBJECT ${units})
  target_link_libraries(${name}_alone PRIVATE ${name})
endfunction()

# target_testaccess: TARGET with the private headers of the folder that
# defines it (see tv_public_headers). A target that links a library with a
# link feature (an entry object that takes the whole archive) gets its own,
# since its tests may not link the library a second time without it.
function(tv_test_access target)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${target}_testaccess INTERFACE)
  target_include_directories(${target}_testaccess INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target}_testaccess INTERFACE ${target})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "OBJECT_LIBRARY")
    # An object library's objects go only to the targets that link it
    # directly.
    target_sources(${target}_testaccess INTERFACE $<TARGET_OBJECTS:${target}>)
  endif()
  set_target_properties(${target}_testaccess PROPERTIES TV_TEST_ACCESS ${folder})
endfunction()
define_property(TARGET PROPERTY TV_TEST_ACCESS
  BRIEF_DOCS "the folder whose internals a test-access target opens" FULL_DOCS "see tv_public_headers")

function(tv_library name)
  cmake_parse_arguments(A "NO_PUBLIC_HEADERS" "PUBLIC_DIR" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  tv_driver_code(${name})
  if(A_PUBLIC_DIR OR A_NO_PUBLIC_HEADERS)
    tv_public_headers(${name} "${A_PUBLIC_DIR}")
  else()
    # Not yet split: the whole folder is public.
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PUBLIC ${A_DEFINES})
  endif()
endfunction()

function(tv_dual_library name)
  cmake_parse_arguments(A "" "PUBLIC_DIR" "SOURCES;LIBS;LIBS_NT;LIBS_9X" ${ARGN})
  set(public "")
  if(A_PUBLIC_DIR)
    set(public PUBLIC_DIR ${A_PUBLIC_DIR})
  endif()
  tv_library(${name}_nt SOURCES ${A_SOURCES} LIBS ${A_LIBS} ${A_LIBS_NT} DEFINES TV_TEXT_UTF16=1 ${public})
  tv_library(${name}_9x SOURCES ${A_SOURCES} LIBS ${A_LIBS} ${A_LIBS_9X} DEFINES TV_TEXT_ANSI=1 ${public})
endfunction()

function(tv_platform_library name)
  cmake_parse_arguments(A "" "PUBLIC_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PUBLIC tvinclude Threads::Threads ${A_LIBS})
  if(A_PUBLIC_DIR)
    tv_public_headers(${name} ${A_PUBLIC_DIR})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endfunction()

# A driver image links the helpers it shares with other drivers as static
# code and never another driver image.
function(tv_driver_image name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
  if(NOT A_EXPORTS)
    set(A_EXPORTS DriverEntry)
  endif()
  foreach(lib IN LISTS A_LIBS)
    if(TARGET ${lib})
      get_target_property(is_image ${lib} TV_DRIVER_IMAGE)
      if(is_image)
        message(FATAL_ERROR "driver image ${name} must not link driver image ${lib}")
      endif()
    endif()
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  list(JOIN A_EXPORTS "; " syms)
  # Written only when it changes, so that configuring again relinks nothing.
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global: ${syms};\n  local: *;\n};\n" @ONLY)
  add_library(${name} SHARED ${A_SOURCES})
  tv_driver_code(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--version-script=${script})
  if(NOT TV_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  # Every entry point must really be exported (a hidden one would link
  # and only fail when the image is loaded).
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DIMAGE=$<TARGET_FILE:${name}> "-DEXPORTS=${A_EXPORTS}"
            -P ${CMAKE_SOURCE_DIR}/cmake/TvImageExports.cmake
    VERBATIM)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".sys"
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    TV_DRIVER_IMAGE ON
    LINK_DEPENDS ${script}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
endfunction()
# A VxD image is a driver image whose one export is its declaration block.
# readelf checks after linking that the block is all it exports.
function(tv_vxd_image name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  tv_driver_image(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} EXPORTS DDB)
  set_target_properties(${name} PROPERTIES SUFFIX ".vxd")
  if(NOT CMAKE_READELF)
    message(FATAL_ERROR "readelf (binutils) is needed to check what VxD images export")
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF} -DIMAGE=$<TARGET_FILE:${name}> -DEXPORTS=DDB
            -P ${CMAKE_SOURCE_DIR}/cmake/TvImageExports.cmake
    VERBATIM)
endfunction()

define_property(TARGET PROPERTY TV_DRIVER_IMAGE
  BRIEF_DOCS "set on deliverable driver images" FULL_DOCS "see tv_driver_image")

# Long test programs run as several CTest entries, GoogleTest's shards, so
# that CTest spreads their cases over the cores: `name` is the first shard,
# `name.2` ... `name.n` the others, each in a folder of its own below the
# first one's (shard2/ ...), so that files a case writes to its current
# folder are not shared. Programs not declared with SHARDS take their count
# from here.
set(TV_TEST_SHARDS
  a52_tests=4 msurround_tests=3
  legacyemu_opl_test=4 legacyemu_card_test=2 adapter_card=3)

# The other shards of a test program, made at the end of its folder so that
# they carry every property the folder set on the first one (fixtures,
# labels, environment).
function(_tv_test_shards name count)
  get_test_property(${name} WORKING_DIRECTORY dir)
  math(EXPR last "${count} - 1")
  foreach(index RANGE 1 ${last})
    math(EXPR number "${index} + 1")
    set(shard ${name}.${number})
    file(MAKE_DIRECTORY ${dir}/shard${number})
    add_test(NAME ${shard} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${dir}/shard${number})
    foreach(prop IN ITEMS LABELS TIMEOUT ENVIRONMENT FIXTURES_REQUIRED FIXTURES_SETUP
                          RESOURCE_LOCK RUN_SERIAL DEPENDS WILL_FAIL SKIP_RETURN_CODE)
      get_test_property(${name} ${prop} value)
      if(NOT value STREQUAL "NOTFOUND")
        set_tests_properties(${shard} PROPERTIES ${prop} "${value}")
      endif()
    endforeach()
    set_tests_properties(${shard} PROPERTIES ENVIRONMENT_MODIFICATION
      "GTEST_TOTAL_SHARDS=set:${count};GTEST_SHARD_INDEX=set:${index}")
  endforeach()
endfunction()

function(tv_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tvinclude ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/support)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(env "TV_SOURCE_DIR=${CMAKE_SOURCE_DIR};TV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(TV_SANITIZE AND TV_RUN_PREFIX)
    # The leak checker stops the world with ptrace, which user-mode
    # emulation lacks; the kernel pool's own accounting checks leaks there.
    # The quarantine of freed blocks is kept small: every block the
    # allocator maps anew may be handed by the emulator inside the range
    # the sanitizer keeps for its shadow (it then stops, "AddrIsInMem"),
    # and a test that frees much (swsynth_fluid renders 700 notes) would
    # otherwise map hundreds of megabytes of new blocks.
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${env}")
  if(NOT A_SHARDS)
    foreach(entry IN LISTS TV_TEST_SHARDS)
      if(entry MATCHES "^${name}=([0-9]+)$")
        set(A_SHARDS ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
  if(A_SHARDS GREATER 1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
      "GTEST_TOTAL_SHARDS=set:${A_SHARDS};GTEST_SHARD_INDEX=set:0")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tv_test_shards [[${name}]] ${A_SHARDS})")
  endif()
endfunction()

# tv_test_build_path(target NAME path): PATH, a file or folder this build
# makes (a generator expression such as $<TARGET_FILE:...> will do), reaches
# TARGET's sources as the macro NAME: its place relative to the build
# folder, which tvtest::BuildPath (tests/support/testpaths.h) makes whole.
# An absolute path on the compiler's command line would make every source
# that uses it a miss of the compiler cache in a build at another path.
function(tv_test_build_path target name path)
  target_compile_definitions(${target} PRIVATE ${name}="$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>")
  target_link_libraries(${target} PRIVATE tvtestpaths)
endfunction()

function(tv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tvinclude ${A_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY TV_BENCHMARKS ${name})
endfunction()

# Plug-in libraries are Win32 code that keeps only 4-byte stack alignment,
# while our code assumes the i386 ABI's 16 bytes (SSE spills, aligned
# locals). Whatever a plug-in can call into (host entry points, callbacks,
# interface methods handed to plug-ins) is built to assume nothing:
# -mstackrealign realigns where a function needs an aligned frame itself,
# and the incoming boundary of 4 bytes makes every function that calls on
# realign first, so that the code it calls (built for the ABI) finds its
# frames aligned too. -mstackrealign alone leaves a forwarding method's
# callees on the plug-in's stack as it came.
# A build configured with -DTV_PLUGIN_CALLABLE_FLAGS= leaves them out, to see
# tests/orvofxh's stack test fail without them.
if(NOT DEFINED TV_PLUGIN_CALLABLE_FLAGS)
  set(TV_PLUGIN_CALLABLE_FLAGS -mstackrealign -mincoming-stack-boundary=2)
endif()
function(tv_plugin_callable)
  cmake_parse_arguments(A "" "" "TARGETS;SOURCES" ${ARGN})
  foreach(target IN LISTS A_TARGETS)
    target_compile_options(${target} PRIVATE ${TV_PLUGIN_CALLABLE_FLAGS})
  endforeach()
  if(A_SOURCES)
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_OPTIONS ${TV_PLUGIN_CALLABLE_FLAGS})
  endif()
endfunction()
