// Qt 5's offscreen platform never frees its screen objects, and Qt keeps its
// font engines cached past the application's end: LeakSanitizer would fail
// every GUI test on them. HDF5 1.10 keeps what it read of a damaged object
// header after the file is closed, and gives up closing itself at exit
// ("HDF5: infinite loop closing library"), so a test that saves over a
// damaged record ends with HDF5's own blocks unfreed. Leaks of our own
// objects are still reported (their allocation stacks start in our code).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QFontDatabase::load\n"
         "leak:libhdf5_serial.so\n";
}
