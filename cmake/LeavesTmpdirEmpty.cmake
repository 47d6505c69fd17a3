# cmake -DPROGRAM=<test program> -DFILTER=<gtest filter> -P LeavesTmpdirEmpty.cmake
# Runs the cases FILTER names with TMPDIR set to a new empty folder, and fails
# when they fail or leave anything in it but Qt's runtime folder (made there
# when XDG_RUNTIME_DIR is not set). The folder is made where TMPDIR points.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(base "$ENV{TMPDIR}")
else()
  set(base /tmp)
endif()
string(RANDOM LENGTH 8 suffix)
set(folder "${base}/pelorix-tmpdir-${suffix}")
file(MAKE_DIRECTORY "${folder}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${folder}" "${PROGRAM}" --gtest_brief=1 "--gtest_filter=${FILTER}"
  RESULT_VARIABLE status)
file(GLOB left RELATIVE "${folder}" "${folder}/*" "${folder}/.*")
list(FILTER left EXCLUDE REGEX "^runtime-")
file(REMOVE_RECURSE "${folder}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_filter=${FILTER} ended with ${status}")
endif()
if(left)
  message(FATAL_ERROR "${PROGRAM} --gtest_filter=${FILTER} left in TMPDIR: ${left}")
endif()
