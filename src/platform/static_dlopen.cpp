// dlopen as the static program sees it: it loads nothing.
//
// ICU's portability layer (putil) holds a wrapper of dlopen for its
// plug-in loader. Debian's ICU is built without plug-ins, so nothing calls
// the wrapper, but the static link takes it in with the rest of putil, and
// with it the C library's static dlopen, which warns at every link that it
// needs the shared C library of the same release at run time. The static
// program is linked with --wrap=dlopen, so that ICU's reference lands here
// instead: a static program that maps no shared library should not be able
// to load one, and ICU treats a failed load as a missing plug-in.

extern "C" void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }
