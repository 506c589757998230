// Gives statically linked ICU code the system's shared ICU data library.
//
// ICU's static archives refer to their data package by a fixed symbol with
// position-dependent code, so linking them against the shared data library
// makes the linker copy all of its 30 MB into the executable, and the loader
// copy them again at every start. Instead this file defines that symbol as
// an empty package, which ICU rejects and passes over, and hands ICU the
// shared library's own package before main runs. The data library stays a
// dependency of the executable, so its pages are mapped, never copied, and
// only the ones read are paged in.
#include <dlfcn.h>
#include <unicode/udata.h>
#include <unicode/utypes.h>

#define HESTROVANE_TEXT(x) #x
#define HESTROVANE_NAME(x) HESTROVANE_TEXT(x)

// A zeroed header lacks ICU's magic bytes, so ICU never reads further.
extern "C" alignas(16) const unsigned char U_ICUDATA_ENTRY_POINT[32] = {};

namespace {

__attribute__((constructor)) void UseSharedIcuData() {
  void* library = dlopen("libicudata.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return;
  // The library's own definition, not the empty one above, which the
  // executable's global scope would give first.
  const void* package = dlsym(library, HESTROVANE_NAME(U_ICUDATA_ENTRY_POINT));
  if (package != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    udata_setCommonData(package, &status);
  }
  // The executable depends on the library, so this handle never unloads it.
  dlclose(library);
}

}  // namespace
