# ICU's data as the build needs it, taken at build time from the system's
# shared ICU data library with ICU's own tools (icupkg, genccode from
# icu-devtools; objcopy and nm from binutils). Defines
#   hestrovane_icu_data     (static only) the archive that holds the part of
#                           the data that the locale rules read, as
#                           cmake/IcuDataSubset.cmake describes, under ICU's
#                           data symbol, which ICU's static code refers to;
#                           only its object is kept in the build directory;
#   hestrovane_icu_package  the target that writes HESTROVANE_ICU_PACKAGE, the
#                           whole package (30 MB), from which the tests take
#                           rival data files to plant. Nothing else needs
#                           it, so it is written only when a target that
#                           depends on this one is built.

if(NOT EXISTS "${HESTROVANE_ICU_DATA_LIBRARY}")
  message(FATAL_ERROR "Hestrovane takes ICU's data from ${HESTROVANE_ICU_DATA_LIBRARY}, "
                      "which is missing (libicu${HESTROVANE_ICU_MAJOR})")
endif()
# icupkg and genccode live in sbin, which a user's PATH may lack.
foreach(_tool icupkg genccode)
  string(TOUPPER "${_tool}" _var)
  find_program(HESTROVANE_${_var} ${_tool} PATHS /usr/sbin /usr/local/sbin)
  if(NOT HESTROVANE_${_var})
    message(FATAL_ERROR "building Hestrovane needs ${_tool} (icu-devtools)")
  endif()
endforeach()
foreach(_tool OBJCOPY NM)
  if(NOT CMAKE_${_tool})
    message(FATAL_ERROR "building Hestrovane needs ${_tool} (binutils)")
  endif()
endforeach()

# ICU's headers name the package and its symbol after the version
# (icudt72l, icudt72_dat); the l is for little-endian ASCII, as x86-64 is.
set(_name "icudt${HESTROVANE_ICU_MAJOR}l")
set(_symbol "icudt${HESTROVANE_ICU_MAJOR}_dat")
set(HESTROVANE_ICU_PACKAGE "${CMAKE_BINARY_DIR}/icu-data-package/${_name}.dat")

add_custom_command(
  OUTPUT "${HESTROVANE_ICU_PACKAGE}"
  COMMAND "${CMAKE_COMMAND}" "-DLIBRARY=${HESTROVANE_ICU_DATA_LIBRARY}" "-DSYMBOL=${_symbol}"
          "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DNM=${CMAKE_NM}" "-DOUTPUT=${HESTROVANE_ICU_PACKAGE}"
          -P "${CMAKE_CURRENT_LIST_DIR}/IcuDataPackage.cmake"
  DEPENDS "${HESTROVANE_ICU_DATA_LIBRARY}" "${CMAKE_CURRENT_LIST_DIR}/IcuDataPackage.cmake"
          "${CMAKE_CURRENT_LIST_DIR}/IcuDataExtract.cmake"
  COMMENT "Taking ICU's whole data package out of ${HESTROVANE_ICU_DATA_LIBRARY}"
  VERBATIM)
add_custom_target(hestrovane_icu_package DEPENDS "${HESTROVANE_ICU_PACKAGE}")

if(NOT _hestrovane_link STREQUAL "static")
  return()
endif()

set(_object "${CMAKE_BINARY_DIR}/icu-data-${_name}.o")
add_custom_command(
  OUTPUT "${_object}"
  COMMAND "${CMAKE_COMMAND}" "-DLIBRARY=${HESTROVANE_ICU_DATA_LIBRARY}" "-DNAME=${_name}"
          "-DSYMBOL=${_symbol}" "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DNM=${CMAKE_NM}"
          "-DICUPKG=${HESTROVANE_ICUPKG}" "-DGENCCODE=${HESTROVANE_GENCCODE}"
          "-DCXX=${CMAKE_CXX_COMPILER}" "-DWORK=${CMAKE_BINARY_DIR}/icu-data-work"
          "-DOUTPUT=${_object}"
          -P "${CMAKE_CURRENT_LIST_DIR}/IcuDataSubset.cmake"
  DEPENDS "${HESTROVANE_ICU_DATA_LIBRARY}" "${CMAKE_CURRENT_LIST_DIR}/IcuDataSubset.cmake"
          "${CMAKE_CURRENT_LIST_DIR}/IcuDataExtract.cmake"
  COMMENT "Taking the locale rules' part of ICU's data out of ${HESTROVANE_ICU_DATA_LIBRARY}"
  VERBATIM)
set_source_files_properties("${_object}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_library(hestrovane_icu_data STATIC "${_object}")
set_target_properties(hestrovane_icu_data PROPERTIES LINKER_LANGUAGE CXX)
