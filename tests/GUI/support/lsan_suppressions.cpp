// Qt 5's offscreen platform never frees its screen objects, and Qt keeps its
// font engines cached past the application's end: LeakSanitizer would fail
// every GUI test on them. Leaks of our own objects are still reported (their
// allocation stacks start in our code).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QFontDatabase::load\n";
}
