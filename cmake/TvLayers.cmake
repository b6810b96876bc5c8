# tv_write_target_graph(FILE): writes, one line per target of the build, its
# name, kind, folder (relative to the source tree) and the targets it links
# or depends on directly, as the CMake files declare them:
#
#   name|kind|folder|dep;dep;...
#
# A dependency on an interface library of the build stands for what that
# library links. scripts/check-layers.py compares the folder READMEs with
# the graph. Call it at the end of the top CMakeLists, when every folder has
# declared its targets; it also fails the configure step where a target
# links another library's test access (see tv_public_headers) from outside
# that library's tests, fuzz/ and bench/. A test folder that serves several
# system folders names them in its TV_TESTS_SERVE directory property:
#
#   set_property(DIRECTORY PROPERTY TV_TESTS_SERVE driver/miniport/uart ...)
#
# and its targets may link the test access of their libraries.
define_property(DIRECTORY PROPERTY TV_TESTS_SERVE
  BRIEF_DOCS "the system folders whose test access a test folder may link" FULL_DOCS "see tv_write_target_graph")
function(_tv_collect_dirs dir out)
  set(dirs ${dir})
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    _tv_collect_dirs(${sub} more)
    list(APPEND dirs ${more})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# The targets that a list of link items names, with each interface library
# of the build replaced by what it links; test-access targets go to
# `access`.
function(_tv_link_targets items out access)
  set(found "")
  set(opened "")
  foreach(d IN LISTS items)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
    if(d MATCHES "\\$<" OR NOT TARGET "${d}")
      continue()
    endif()
    get_target_property(imported ${d} IMPORTED)
    get_target_property(dkind ${d} TYPE)
    if(imported OR dkind STREQUAL "UTILITY")
      continue()
    endif()
    if(dkind STREQUAL "INTERFACE_LIBRARY")
      get_target_property(folder ${d} TV_TEST_ACCESS)
      if(folder)
        list(APPEND opened "${d}=${folder}")
      endif()
      get_target_property(inner ${d} INTERFACE_LINK_LIBRARIES)
      if(inner)
        _tv_link_targets("${inner}" more more_opened)
        list(APPEND found ${more})
        list(APPEND opened ${more_opened})
      endif()
    else()
      list(APPEND found ${d})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
  set(${access} ${opened} PARENT_SCOPE)
endfunction()

function(tv_write_target_graph file)
  _tv_collect_dirs(${CMAKE_SOURCE_DIR} dirs)
  set(lines "")
  set(misuse "")
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    get_property(serves DIRECTORY ${dir} PROPERTY TV_TESTS_SERVE)
    foreach(t IN LISTS targets)
      get_target_property(kind ${t} TYPE)
      if(kind STREQUAL "UTILITY" OR kind STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(links ${t} LINK_LIBRARIES)
      get_target_property(manual ${t} MANUALLY_ADDED_DEPENDENCIES)
      _tv_link_targets("${links};${manual}" deps opened)
      list(REMOVE_DUPLICATES deps)
      foreach(entry IN LISTS opened)
        string(REGEX MATCH "^([^=]*)=(.*)$" _ "${entry}")
        set(access ${CMAKE_MATCH_1})
        set(owner ${CMAKE_MATCH_2})
        if(NOT folder MATCHES "^(tests/${owner}|fuzz|bench)(/|$)"
           AND NOT (folder MATCHES "^tests/" AND owner IN_LIST serves))
          string(APPEND misuse "  ${t} (${folder}) links ${access}\n")
        endif()
      endforeach()
      string(APPEND lines "${t}|${kind}|${folder}|${deps}\n")
    endforeach()
  endforeach()
  file(WRITE ${file} "${lines}")
  if(misuse)
    message(FATAL_ERROR "the internals of a library are open to its own tests only:\n${misuse}")
  endif()
endfunction()
