# `talvoren-runtime`: everything the README's commands need at run time, so
# that `make demo` (which builds it) leaves a bin/ and lib/ where every
# command works: the host, the demo's data tool, every plug-in the host
# loads from lib/ and every module a library loads on demand. Libraries the
# host links come with it.
#
# talvoren_runtime_check() lists the shared and module libraries of the tree
# (tests, benchmarks and fuzz targets aside) that the target does not reach;
# the test `runtime_target_complete` fails while any is left out, so that a
# new plug-in or module cannot be forgotten.

function(_talvoren_targets_in DIR OUT)
  get_property(_targets DIRECTORY ${DIR} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${DIR} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    if(_sub MATCHES "/(tests|bench|fuzz)$")
      continue()
    endif()
    _talvoren_targets_in(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${OUT} ${_targets} PARENT_SCOPE)
endfunction()

# The targets a target needs: its added dependencies and what it links, transitively.
function(_talvoren_reached TARGET OUT)
  set(_seen "")
  set(_queue ${TARGET})
  while(_queue)
    list(POP_FRONT _queue _t)
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_type ${_t} TYPE)
    set(_next "")
    get_target_property(_deps ${_t} MANUALLY_ADDED_DEPENDENCIES)
    list(APPEND _next ${_deps})
    get_target_property(_interface ${_t} INTERFACE_LINK_LIBRARIES)
    list(APPEND _next ${_interface})
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_links ${_t} LINK_LIBRARIES)
      list(APPEND _next ${_links})
    endif()
    foreach(_n IN LISTS _next)
      # Generator expressions such as $<LINK_ONLY:X> name a target inside.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _n "${_n}")
      if(TARGET ${_n})
        list(APPEND _queue ${_n})
      endif()
    endforeach()
  endwhile()
  set(${OUT} ${_seen} PARENT_SCOPE)
endfunction()

function(talvoren_runtime_check OUT)
  _talvoren_targets_in(${PROJECT_SOURCE_DIR} _all)
  _talvoren_reached(talvoren-runtime _reached)
  set(_missing "")
  foreach(_t IN LISTS _all)
    get_target_property(_type ${_t} TYPE)
    if((_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY") AND NOT _t IN_LIST _reached)
      list(APPEND _missing ${_t})
    endif()
  endforeach()
  set(${OUT} ${_missing} PARENT_SCOPE)
endfunction()
