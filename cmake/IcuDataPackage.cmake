# Run at build time (cmake -P): ICU's whole data package as a file, from
# which the tests take rival data files to plant.
#
# Inputs (-D): LIBRARY, the system's shared ICU data library; SYMBOL, its
# data symbol (icudt72_dat); OBJCOPY, NM, the tools; OUTPUT, the package to
# write (<dir>/icudt72l.dat: icupkg checks that every item's name starts with
# the file's own name).

foreach(var LIBRARY SYMBOL OBJCOPY NM OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "IcuDataPackage.cmake needs -D${var}=...")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/IcuDataExtract.cmake)

get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
hestrovane_extract_icu_package("${LIBRARY}" "${SYMBOL}" "${NM}" "${OBJCOPY}" "${OUTPUT}")
