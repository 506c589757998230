// The name of the symbol under which ICU's data library holds its data
// package, as a string, for the code that looks the package up by name.
#pragma once

#include <unicode/utypes.h>

// Two steps, so that the macro's value is made a string, not its name.
#define HESTROVANE_TEXT(x) #x
#define HESTROVANE_NAME(x) HESTROVANE_TEXT(x)

/// "icudt72_dat" for ICU 72, with the library suffix where ICU has one.
#define HESTROVANE_ICU_DATA_ENTRY_POINT HESTROVANE_NAME(U_ICUDATA_ENTRY_POINT)
