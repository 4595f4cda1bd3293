# The layout checks that ctest runs (cmake -P), on the table that
# cmake/ZorLayers.cmake writes to build/layers/table.cmake.
#
#   MODE=table  every `#include "..."` in src/ names a header by its src/ path
#               (no "..", no name relative to the including file) in a folder
#               that the including file's library may use; utf8cpp is
#               included one way, as <utf8cpp/utf8.h>; and a file's namespace is
#               its path: src/a/b/c.hpp and c.cpp (or c_posix.cpp) open `namespace a::b::c`.
#               Only common/core/spawn includes platform/spawn.hpp.
#   MODE=probe  the compiler itself, with each library's real include flags:
#               the library sees exactly the folders of the table, and a
#               wrong-way include fails with "No such file or directory".

cmake_minimum_required(VERSION 3.25)
include(${ZOR_TABLE})

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# "a;b" -> "a, b" for messages
function(pretty out)
  string(REPLACE ";" ", " text "${ARGN}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "table")
  foreach(target ${ZOR_LAYERS})
    set(owner_${ZOR_FOLDER_${target}} ${target})
  endforeach()
  file(GLOB_RECURSE files RELATIVE ${ZOR_SOURCE_DIR}/src
    ${ZOR_SOURCE_DIR}/src/*.hpp ${ZOR_SOURCE_DIR}/src/*.cpp)
  list(SORT files)
  foreach(file ${files})
    get_filename_component(dir ${file} DIRECTORY)
    if(dir STREQUAL "")
      set(reach ${ZOR_REACH_zor_cmds})  # main.cpp: the executable links everything
    elseif(DEFINED owner_${dir})
      set(reach ${ZOR_REACH_${owner_${dir}}})
    else()
      fail("src/${file}: src/${dir}/ is no library's folder; add it to the table in CMakeLists.txt")
      continue()
    endif()
    if(NOT dir STREQUAL "")
      string(REGEX REPLACE "(_posix)?\\.[ch]pp$" "" stem "${file}")
      string(REPLACE "/" "::" ns "${stem}")
      file(STRINGS ${ZOR_SOURCE_DIR}/src/${file} opened REGEX "^namespace [a-z_]+(::[a-z_]+)+ {")
      list(REMOVE_DUPLICATES opened)
      if(NOT opened STREQUAL "namespace ${ns} {")
        string(REPLACE ";" "`, `" opened "${opened}")
        fail("src/${file}: opens `${opened}`; its path gives `namespace ${ns} {`")
      endif()
    endif()
    file(STRINGS ${ZOR_SOURCE_DIR}/src/${file} other_utf8 REGEX "^[ \t]*#[ \t]*include[ \t]*<utf8[./]")
    if(other_utf8)
      fail("src/${file}: ${other_utf8}: include utf8cpp as <utf8cpp/utf8.h>")
    endif()
    file(STRINGS ${ZOR_SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" path "${line}")
      if(path MATCHES "(^|/)\\.\\.?/" OR NOT EXISTS ${ZOR_SOURCE_DIR}/src/${path})
        fail("src/${file}: #include \"${path}\" is not a path under src/")
        continue()
      endif()
      get_filename_component(included ${path} DIRECTORY)
      if(NOT included IN_LIST reach)
        pretty(may ${reach})
        fail("src/${file}: #include \"${path}\": src/${dir}/ may use only ${may}")
      endif()
      # Every child process starts through core's front door.
      if(path STREQUAL "platform/spawn.hpp" AND NOT file MATCHES "^(platform/|common/core/spawn\\.)")
        fail("src/${file}: #include \"${path}\": start children through common/core/spawn.hpp")
      endif()
    endforeach()
  endforeach()

elseif(MODE STREQUAL "probe")
  # One header per library's folder, as its probe.
  foreach(target ${ZOR_LAYERS})
    set(folder ${ZOR_FOLDER_${target}})
    file(GLOB headers RELATIVE ${ZOR_SOURCE_DIR}/src ${ZOR_SOURCE_DIR}/src/${folder}/*.hpp)
    list(SORT headers)
    list(GET headers 0 probe_${target})
  endforeach()

  function(preprocess target text out_code out_err out_text)
    set(flags "")
    foreach(dir ${ZOR_INCLUDES_${target}})
      list(APPEND flags "-I${dir}")
    endforeach()
    set(tu ${WORK_DIR}/probe_${target}.cpp)
    file(WRITE ${tu} "${text}")
    execute_process(COMMAND ${ZOR_CXX} -std=c++23 ${ZOR_DEFINES} ${flags} -E -P ${tu}
      RESULT_VARIABLE code OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    set(${out_code} ${code} PARENT_SCOPE)
    set(${out_err} "${stderr}" PARENT_SCOPE)
    set(${out_text} "${stdout}" PARENT_SCOPE)
  endfunction()

  # 1. What each library sees is what the table allows, nothing more.
  foreach(target ${ZOR_LAYERS})
    set(text "")
    foreach(other ${ZOR_LAYERS})
      string(APPEND text "#if __has_include(\"${probe_${other}}\")\nzor_sees:${ZOR_FOLDER_${other}}\n#endif\n")
    endforeach()
    preprocess(${target} "${text}" code err out)
    string(REGEX MATCHALL "zor_sees:[a-z_/]+" seen "${out}")
    string(REPLACE "zor_sees:" "" seen "${seen}")
    set(expected ${ZOR_REACH_${target}})
    list(SORT seen)
    list(SORT expected)
    if(NOT code EQUAL 0 OR NOT seen STREQUAL expected)
      pretty(s ${seen})
      pretty(e ${expected})
      fail("${target} sees {${s}}, the table gives {${e}} ${err}")
    endif()
  endforeach()

  # 2. A wrong-way include does not compile; the right-way one beside it does.
  set(cases
    "zor_platform|common/core/files.hpp"
    "zor_core|common/msg/spool.hpp"
    "zor_msg|common/tracked/git.hpp"
    "zor_tracked|common/events/event_line.hpp"
    "zor_events|live/context.hpp"
    "zor_live|live/wrapper/handoff.hpp"
    "zor_live_wrapper|zor/poll.hpp"
    "zor_hooks|zor/dispatch.hpp"
    "zor_echo|zor/hooks/io.hpp"
    "zor_cli|zor/dispatch.hpp")
  foreach(case ${cases})
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 target)
    list(GET case 1 header)
    preprocess(${target} "#include \"${header}\"\n" code err out)
    if(code EQUAL 0 OR NOT err MATCHES "${header}: No such file or directory")
      fail("${target}: #include \"${header}\" was not refused (exit ${code}) ${err}")
    endif()
    preprocess(zor_cmds "#include \"${header}\"\n" code err out)
    if(NOT code EQUAL 0)
      fail("zor_cmds: #include \"${header}\" failed ${err}")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "MODE must be table or probe")
endif()

if(failures)
  message(FATAL_ERROR "Layout check (${MODE}) failed:\n${failures}")
endif()
message(STATUS "Layout check (${MODE}) passed.")
