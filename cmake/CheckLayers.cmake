# Refuses an #include that points up a layer (the order is set in the top
# CMakeLists.txt). Run as
#   cmake -DSRC=<src> "-DLAYERS=<name>=<member>,<member>|..." -P CheckLayers.cmake
# with the layers lowest first. A member is a path under src/ without its
# extension: a folder ("library": every file below it) or a file stem
# ("shell/updates": shell/updates.h, shell/updates.cpp and the folder
# shell/updates/). A file belongs to the layer of its longest member. A file
# may include its own layer and those below it.
#
# Both forms of an #include are looked at, "library/db.h" and <library/db.h>
# (src/ is an include folder, so both reach the same file); only paths that
# name a file under src/ are project headers, the rest are left alone.

cmake_minimum_required(VERSION 3.25)

set(_names "")
set(_members "")
set(_ranks "")
set(_rank 0)
string(REPLACE "|" ";" _layers "${LAYERS}")
foreach(entry IN LISTS _layers)
  if(NOT entry MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "A layer is written <name>=<member>,...: ${entry}")
  endif()
  list(APPEND _names "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" members "${CMAKE_MATCH_2}")
  foreach(m IN LISTS members)
    list(APPEND _members "${m}")
    list(APPEND _ranks ${_rank})
  endforeach()
  math(EXPR _rank "${_rank} + 1")
endforeach()
list(LENGTH _members _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "No layers given (-DLAYERS=...)")
endif()
math(EXPR _last "${_count} - 1")

# The rank of the layer whose member is the longest one to hold `rel`, or -1.
function(layer_of rel out)
  string(REGEX REPLACE "\\.[^./]+$" "" stem "${rel}")
  set(best -1)
  set(best_len -1)
  foreach(i RANGE ${_last})
    list(GET _members ${i} m)
    if(stem STREQUAL m OR rel MATCHES "^${m}/")
      string(LENGTH "${m}" len)
      if(len GREATER best_len)
        set(best_len ${len})
        list(GET _ranks ${i} best)
      endif()
    endif()
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

set(_include "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
list(SORT files)
set(errors "")
foreach(rel IN LISTS files)
  layer_of("${rel}" mine)
  if(mine EQUAL -1)
    string(APPEND errors "  src/${rel}: not in any layer's folder\n")
    continue()
  endif()
  file(STRINGS ${SRC}/${rel} lines REGEX "${_include}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${_include}" _ "${line}")
    set(inc "${CMAKE_MATCH_1}")
    if(NOT EXISTS ${SRC}/${inc} OR IS_DIRECTORY ${SRC}/${inc})
      continue()
    endif()
    layer_of("${inc}" theirs)
    if(theirs GREATER mine)
      list(GET _names ${mine} a)
      list(GET _names ${theirs} b)
      string(APPEND errors "  src/${rel} (${a}) includes ${inc} (${b})\n")
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "An #include points up a layer:\n${errors}")
endif()
