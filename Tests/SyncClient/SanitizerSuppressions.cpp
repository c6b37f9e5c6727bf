// The logging library is a prebuilt library without ThreadSanitizer: when its worker thread lets
// go of the last reference to an asynchronous logger, the release is invisible, and freeing the
// logger (or its sink) looks like a race with the thread that dropped it. Scoped to this program,
// which is the one that makes the asynchronous logger.

extern "C" const char* __tsan_default_suppressions()
{
    return "race:libspdlog.so\n";
}
