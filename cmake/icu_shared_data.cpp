// Gives statically linked ICU code the system's shared ICU data library, as
// a dependency that the dynamic loader maps.
//
// icu_data_entry.cpp keeps ICU's own reference to its data package from
// copying the library's 30 MB into the executable; this file hands ICU the
// shared library's package before main runs. The data library stays a
// dependency of the executable, so its pages are mapped, never copied, and
// only the ones read are paged in.
#include <dlfcn.h>
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include "../src/platform/icu_entry_point.h"

// Nothing refers to the constructor below, so a linker taking this object
// from an archive would leave it out; cmake/Linking.cmake names this symbol
// as undefined (-u) to pull the object in.
extern "C" const int hestrovane_shared_icu_data_handover = 1;

namespace {

__attribute__((constructor)) void UseSharedIcuData() {
  void* library = dlopen("libicudata.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return;
  // The library's own definition, not the empty one of the executable,
  // which the global scope would give first.
  const void* package = dlsym(library, HESTROVANE_ICU_DATA_ENTRY_POINT);
  if (package != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    udata_setCommonData(package, &status);
  }
  // The executable depends on the library, so this handle never unloads it.
  dlclose(library);
}

}  // namespace
