// Sanitizer settings for this program only, so that the core's suites keep every check.
// GNUstep's runtime keeps its class tables until exit (LeakSanitizer), and GNUstep Base takes its
// own locks in an order ThreadSanitizer reports once a std::thread touches Objective-C objects.
// The client's shutdown drops every logger while core threads may still hold one for a line: the
// last reference then goes inside the (uninstrumented) logging library, which ThreadSanitizer
// cannot see synchronise with the other thread's atomic release, and reports the delete as a race.

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libobjc.so\n";
}

extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libgnustep-base.so\n"
           "race:libspdlog.so\n";
}

// GNUstep is built without frame pointers: the fast unwinder stops inside it, so an allocation the
// runtime makes through GNUstep Base would lose the libobjc frame the suppression above looks for.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
