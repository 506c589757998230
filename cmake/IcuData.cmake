# The part of ICU's data that the locale rules read, built into the static
# program (in every mode the whole package is taken out as well, for the
# tests): taken at build time from the system's shared ICU data library with
# ICU's own tools (icupkg, genccode from icu-devtools; objcopy and nm from
# binutils), as cmake/IcuDataSubset.cmake describes, and linked under ICU's
# data symbol, which ICU's static code refers to. Defines
#   hestrovane_icu_data     the archive that holds the subset (static only);
#   hestrovane_icu_package  the target that makes HESTROVANE_ICU_PACKAGE, the
#                           whole package, from which the tests take rival
#                           data files to plant.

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
set(_work "${CMAKE_BINARY_DIR}/icu-data")
set(_assembly "${CMAKE_BINARY_DIR}/icu-data-${_name}.S")
set(_object "${CMAKE_BINARY_DIR}/icu-data-${_name}.o")
set(HESTROVANE_ICU_PACKAGE "${_work}/full/${_name}.dat")

add_custom_command(
  OUTPUT "${_assembly}" "${HESTROVANE_ICU_PACKAGE}"
  COMMAND "${CMAKE_COMMAND}" "-DLIBRARY=${HESTROVANE_ICU_DATA_LIBRARY}" "-DNAME=${_name}"
          "-DSYMBOL=${_symbol}" "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DNM=${CMAKE_NM}"
          "-DICUPKG=${HESTROVANE_ICUPKG}" "-DGENCCODE=${HESTROVANE_GENCCODE}"
          "-DWORK=${_work}" "-DOUTPUT=${_assembly}"
          -P "${CMAKE_CURRENT_LIST_DIR}/IcuDataSubset.cmake"
  DEPENDS "${HESTROVANE_ICU_DATA_LIBRARY}" "${CMAKE_CURRENT_LIST_DIR}/IcuDataSubset.cmake"
  COMMENT "Taking the locale rules' part of ICU's data out of ${HESTROVANE_ICU_DATA_LIBRARY}"
  VERBATIM)
# The rule that makes the package belongs to one target only, or two could
# run it at once: to the data archive where there is one.
if(NOT _hestrovane_link STREQUAL "static")
  add_custom_target(hestrovane_icu_package DEPENDS "${HESTROVANE_ICU_PACKAGE}")
  return()
endif()

# The project has no assembler language enabled; the compiler driver
# assembles the file, running the preprocessor over it as genccode expects.
add_custom_command(
  OUTPUT "${_object}"
  COMMAND "${CMAKE_CXX_COMPILER}" -c -x assembler-with-cpp "${_assembly}" -o "${_object}"
  DEPENDS "${_assembly}"
  VERBATIM)
set_source_files_properties("${_object}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_library(hestrovane_icu_data STATIC "${_object}")
set_target_properties(hestrovane_icu_data PROPERTIES LINKER_LANGUAGE CXX)
add_custom_target(hestrovane_icu_package)
add_dependencies(hestrovane_icu_package hestrovane_icu_data)
