// Linked into the test binaries of sanitizer builds only.
//
// The Vulkan loader opens every installed driver to ask for its extensions
// and closes it again right away. A driver's globals still point at blocks
// it allocated while it was loaded; once the library is unmapped,
// LeakSanitizer no longer sees those pointers and reports the blocks as
// leaks of an "unknown module", which no suppression can name. Keeping every
// library mapped until the process ends leaves their roots visible; our own
// allocations are checked as before.
extern "C" int dlclose(void* /*handle*/) { return 0; }
