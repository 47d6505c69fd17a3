# Precompiled headers: most of a source's compile time here is parsing the
# standard library, Qt and OpenCV headers (a GUI source spends four fifths of
# its front end there), so each large target parses them once. Only outside
# headers go in: a change to ours never rebuilds a whole target.
set(PELORIX_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
  <cstring> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <utility> <vector>
  <opencv2/core.hpp> <opencv2/imgproc.hpp> <fmt/format.h> <spdlog/spdlog.h>)
set(PELORIX_PCH_QT <QtWidgets> <qcustomplot.h>)
set(PELORIX_PCH_TEST <gtest/gtest.h>)

# pelorix_precompile(<target> [QT] [TEST]): the standard set, plus Qt's
# widgets and the plot library, plus GoogleTest. For C++-only targets.
function(pelorix_precompile target)
  cmake_parse_arguments(P "QT;TEST" "" "" ${ARGN})
  set(headers ${PELORIX_PCH_STD})
  if(P_QT)
    list(APPEND headers ${PELORIX_PCH_QT})
  endif()
  if(P_TEST)
    list(APPEND headers ${PELORIX_PCH_TEST})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# pelorix_unity(<target> [BY_FOLDER]): eight sources per compiled unit, or
# with BY_FOLDER one unit per source folder (test sources of a folder share
# their fixtures; those of different folders reuse the same helper names).
# With the headers precompiled, most of what is left of a source's compile is
# instantiating and emitting the same Qt and standard templates again.
function(pelorix_unity target)
  cmake_parse_arguments(U "BY_FOLDER" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${PELORIX_UNITY_BUILD})
  if(NOT U_BY_FOLDER)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 8)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$")
      # Named from the folder under the project, not its absolute path: the
      # name is in the object's, which the compiler cache hashes.
      get_filename_component(folder ${source} DIRECTORY)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
      string(REPLACE "/" "_" group "${folder}")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${group}")
    endif()
  endforeach()
endfunction()
