# runhost, the desktop program: the entry module as a library (the GUI tests
# call its argument split and crash report) and the executable at the top of
# the build folder, beside the package folder.
add_library(runhost_entry STATIC ${PROJECT_SOURCE_DIR}/runhost.cpp ${PROJECT_SOURCE_DIR}/runhost.hpp)
target_include_directories(runhost_entry PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(runhost_entry PRIVATE PELORIX_VERSION="${PROJECT_VERSION}")
target_link_libraries(runhost_entry PUBLIC gui drivers plugin_probes pelorix_common smoke)

add_executable(runhost ${PROJECT_SOURCE_DIR}/runhost_main.cpp)
target_link_libraries(runhost PRIVATE runhost_entry)
# Under LeakSanitizer the harness runs on Qt's offscreen platform, whose screen
# objects Qt never frees: the program carries the GUI tests' suppressions of them.
if(PELORIX_SANITIZE MATCHES "address")
  target_sources(runhost PRIVATE ${PROJECT_SOURCE_DIR}/tests/GUI/support/lsan_suppressions.cpp)
endif()
# The libraries it loads by file name from the package folder.
foreach(loaded uvcshim uvcbridge cvkernels)
  if(TARGET ${loaded})
    add_dependencies(runhost ${loaded})
  endif()
endforeach()
# The user manual beside the program.
if(TARGET manual_site)
  add_dependencies(runhost manual_site)
endif()
