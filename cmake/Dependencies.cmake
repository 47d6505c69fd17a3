# Every dependency is a Debian package (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc video)
# OpenCV's parallel framework: its thread count is a TBB limit.
find_package(TBB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
find_library(FFTW3_OMP_LIBRARY fftw3_omp REQUIRED)
find_package(HDF5 REQUIRED COMPONENTS C)
# CRC-32 of the settings file's undo journal.
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Test PrintSupport Svg)
# Qt's test library hands every source that links it the build folder's
# absolute path (for QFINDTESTDATA, unused here); it would make the compiler
# cache miss every such source in a clone at another place.
get_target_property(qt_test_definitions Qt5::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_BUILDDIR=")
set_target_properties(Qt5::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${qt_test_definitions}")
find_package(QCustomPlot REQUIRED)
if(PELORIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PELORIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
