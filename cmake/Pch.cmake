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
