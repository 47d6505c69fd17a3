# pelorix_plugin_library(<target> <subdir-of-package>): a shared library loaded
# by file name; it goes to Pelorix/<subdir> of the build tree and finds its own
# dependencies beside itself.
function(pelorix_package_library target subdir)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PELORIX_PACKAGE_DIR}/${subdir}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
endfunction()

# pelorix_test(<name> SOURCES... LIBS... [SHARDS n] [ALONE filter]
#              [OWN_TMPDIR filter] [PCH] [PCH_QT] [PCH_FROM target] [UNITY]):
# one test program per area, with precompiled headers when asked (worth it
# from about four sources on; PCH_FROM takes another program's, built with
# the same flags) and, with UNITY, a compiled unit per source
# folder. CTest runs the whole program in one process, or in n
# processes that split its cases (gtest sharding): starting a process per case
# costs more than most cases, above all under the sanitizers. The cases the
# ALONE gtest filter names run in a process of their own, one at a time with
# any other such process (they share files beside the program they start).
# The cases the OWN_TMPDIR filter names run in a process of their own with
# TMPDIR set to a new empty folder, which they must leave empty (cases that
# start children whose way out skips the test environment's tear-down).
function(pelorix_test name)
  cmake_parse_arguments(T "PCH;PCH_QT;UNITY" "SHARDS;ALONE;OWN_TMPDIR;PCH_FROM" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_PCH_FROM)
    target_precompile_headers(${name} REUSE_FROM ${T_PCH_FROM})
  elseif(T_PCH_QT)
    pelorix_precompile(${name} QT TEST)
  elseif(T_PCH)
    pelorix_precompile(${name} TEST)
  endif()
  if(T_UNITY)
    pelorix_unity(${name} BY_FOLDER)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock pelorix_test_main)
  # The test main sets the environment (package folder, offscreen Qt).
  set(apart "")
  if(T_ALONE)
    add_test(NAME ${name}_alone COMMAND ${name} --gtest_brief=1 --gtest_filter=${T_ALONE})
    set_tests_properties(${name}_alone PROPERTIES RESOURCE_LOCK program_beside_tests)
    list(APPEND apart ${T_ALONE})
  endif()
  if(T_OWN_TMPDIR)
    add_test(NAME ${name}_own_tmpdir
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DFILTER=${T_OWN_TMPDIR}
              -P ${PROJECT_SOURCE_DIR}/cmake/LeavesTmpdirEmpty.cmake)
    list(APPEND apart ${T_OWN_TMPDIR})
  endif()
  set(rest "")
  if(apart)
    list(JOIN apart ":" apart)
    set(rest --gtest_filter=-${apart})
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${rest})
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}_${i} COMMAND ${name} --gtest_brief=1 ${rest})
    set_tests_properties(${name}_${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
