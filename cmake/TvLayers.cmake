# tv_write_target_graph(FILE): writes, one line per target of the build, its
# name, kind, folder (relative to the source tree) and the targets it links
# or depends on directly, as the CMake files declare them:
#
#   name|kind|folder|dep;dep;...
#
# scripts/check-layers.py compares the folder READMEs with it. Call it at
# the end of the top CMakeLists, when every folder has declared its targets.
function(_tv_collect_dirs dir out)
  set(dirs ${dir})
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    _tv_collect_dirs(${sub} more)
    list(APPEND dirs ${more})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

function(tv_write_target_graph file)
  _tv_collect_dirs(${CMAKE_SOURCE_DIR} dirs)
  set(lines "")
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    foreach(t IN LISTS targets)
      get_target_property(kind ${t} TYPE)
      if(kind STREQUAL "UTILITY" OR kind STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(links ${t} LINK_LIBRARIES)
      get_target_property(manual ${t} MANUALLY_ADDED_DEPENDENCIES)
      set(deps "")
      foreach(d IN LISTS links manual)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
        if(d MATCHES "\\$<" OR NOT TARGET "${d}")
          continue()
        endif()
        get_target_property(imported ${d} IMPORTED)
        get_target_property(dkind ${d} TYPE)
        if(NOT imported AND NOT dkind STREQUAL "UTILITY" AND NOT dkind STREQUAL "INTERFACE_LIBRARY")
          list(APPEND deps ${d})
        endif()
      endforeach()
      list(REMOVE_DUPLICATES deps)
      string(APPEND lines "${t}|${kind}|${folder}|${deps}\n")
    endforeach()
  endforeach()
  file(WRITE ${file} "${lines}")
endfunction()
