// The address checker's defaults in our processes, when they are built with it. Test processes
// record whole call stacks for each allocation, so that leaks inside third-party libraries are
// told apart by the functions that made them. The programs keep the quick stacks (whole ones make
// a program's start take half a minute under the checker) and leave the leak check to the tests
// that run the same code in-process. Settings in ASAN_OPTIONS still win.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options()
{
#ifdef KESTROW_TEST_PROCESS
    return "fast_unwind_on_malloc=0";
#else
    return "detect_leaks=0";
#endif
}
#endif
#endif
