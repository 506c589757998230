// Keeps ICU's 30 MB data package out of a program that links ICU's code
// statically.
//
// ICU's static code refers to its data package by a fixed symbol, so the
// linker would pull libicudata.a in whole, or, against the shared data
// library, copy all of it into the executable (the code is
// position-dependent). This file defines that symbol as an empty package,
// which ICU rejects and passes over; the program hands ICU the system's own
// package instead (icu_shared_data.cpp before main, or the platform layer's
// EnsureIcuData when data is first needed).
#include <unicode/utypes.h>

// A zeroed header lacks ICU's magic bytes, so ICU never reads further.
extern "C" alignas(16) const unsigned char U_ICUDATA_ENTRY_POINT[32] = {};
