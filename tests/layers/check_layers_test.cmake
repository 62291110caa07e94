# The layer check on tiny source trees laid out in the real layers' folders:
#   cmake -DCHECK=<CheckLayers.cmake> "-DLAYERS=<spec>" -DWORK=<folder>
#         -DCASE=accepts|refuses -P check_layers_test.cmake
# `accepts`: a tree whose every include points down or across is let through.
# `refuses`: each tree with one include up a layer (quoted, angle-bracketed,
# from a desktop service, into a file that a longer member claims) or a file
# outside every layer is refused, naming the file and what it includes.

cmake_minimum_required(VERSION 3.25)

# Writes `files` (path, text, path, text, ...) under a fresh WORK/<name>/src.
function(make_tree name)
  set(root ${WORK}/${name}/src)
  file(REMOVE_RECURSE ${WORK}/${name})
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} path)
    list(GET args ${j} text)
    file(WRITE ${root}/${path} "${text}\n")
  endforeach()
endfunction()

function(run_check name out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${WORK}/${name}/src "-DLAYERS=${LAYERS}" -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

# Headers every tree has, one per layer that the cases below use.
set(base
  core/result.h "#pragma once"
  settings/paths.h "#pragma once\n#include \"core/result.h\""
  library/db.h "#pragma once\n#include <core/result.h>"
  rag/schema.h "#pragma once"
  ai/prompts.h "#pragma once"
  commands/registry.h "#pragma once"
  shell/updates.h "#pragma once"
  shell/tray.h "#pragma once"
  lib.h "#pragma once")

set(failures "")

if(CASE STREQUAL "accepts")
  make_tree(good ${base}
    # Down, in both forms, and across within a layer; a third-party header in
    # quotes and a system header in angle brackets are not project headers.
    rag/store.cpp "#include \"rag/schema.h\"\n#include <library/db.h>\n#include <vector>\n#include \"whisper.h\""
    ai/run.cpp "#include <rag/schema.h>\n#include \"ai/prompts.h\"\n  #  include \"settings/paths.h\""
    # A desktop service sits below the commands; the window layer above them.
    shell/updates.cpp "#include \"shell/updates.h\"\n#include \"library/db.h\""
    commands/updates.cpp "#include \"shell/updates.h\""
    shell/tray.cpp "#include \"shell/tray.h\"\n#include <commands/registry.h>\n#include \"shell/updates.h\""
    lib.cpp "#include \"lib.h\"\n#include \"shell/tray.h\"")
  run_check(good rc text)
  if(NOT rc EQUAL 0)
    string(APPEND failures "a tree without an include up was refused:\n${text}\n")
  endif()
elseif(CASE STREQUAL "refuses")
  # name, the offending file, its text, what the message must name
  set(cases
    quoted "library/db.cpp" "#include \"library/db.h\"\n#include \"rag/schema.h\""
      "src/library/db.cpp (library) includes rag/schema.h (rag)"
    angle "rag/retrieval.h" "#pragma once\n#include <ai/prompts.h>"
      "src/rag/retrieval.h (rag) includes ai/prompts.h (ai)"
    angle_spaced "settings/config.cpp" "# include   <library/db.h>"
      "src/settings/config.cpp (settings) includes library/db.h (library)"
    desktop_to_commands "shell/updates/params.cpp" "#include \"commands/registry.h\""
      "src/shell/updates/params.cpp (desktop) includes commands/registry.h (commands)"
    into_desktop_from_library "library/streaming.h" "#include <shell/updates.h>"
      "src/library/streaming.h (library) includes shell/updates.h (desktop)"
    outside "extra/thing.cpp" "#include \"core/result.h\""
      "src/extra/thing.cpp: not in any layer's folder")
  list(LENGTH cases n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 4)
    math(EXPR i1 "${i} + 1")
    math(EXPR i2 "${i} + 2")
    math(EXPR i3 "${i} + 3")
    list(GET cases ${i} name)
    list(GET cases ${i1} path)
    list(GET cases ${i2} text)
    list(GET cases ${i3} want)
    make_tree(${name} ${base} ${path} "${text}")
    run_check(${name} rc text)
    string(FIND "${text}" "${want}" at)
    if(rc EQUAL 0)
      string(APPEND failures "${name}: the check let ${path} through\n")
    elseif(at EQUAL -1)
      string(APPEND failures "${name}: the refusal does not say \"${want}\":\n${text}\n")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "CASE must be accepts or refuses")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "layer check: ${CASE} as it should")
