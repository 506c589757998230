# Run at build time (cmake -P): makes the part of ICU's data package that the
# locale rules read, as an object file that defines ICU's data symbol. Only
# that object is left: the whole package, the subset and the assembly made
# on the way (about 60 MB) are removed with the folder they are made in.
#
# Inputs (-D): LIBRARY, the system's shared ICU data library; NAME, the
# package's name (icudt72l); SYMBOL, its data symbol (icudt72_dat); OBJCOPY,
# NM, ICUPKG, GENCCODE, the tools; CXX, the compiler driver that assembles;
# WORK, the folder to work in; OUTPUT, the object file to write.
#
# The shared library holds the whole package (30 MB) as the one object of its
# read-only data section. The subset keeps:
#   coll/*                  the collation of every locale, ICU's root
#                           collation (ucadata.icu) and the tree's index;
#   <locale>.res, root.res  every locale's bundle, which holds its number
#                           symbols, with the tree's index (res_index.res)
#                           and the strings the bundles share (pool.res);
#   metadata.res            ICU's locale aliases;
#   numberingSystems.res    which digits a locale's symbols are for;
#   curr/root.res, curr/pool.res, curr/supplementalData.res
#                           what DecimalFormatSymbols needs to look up a
#                           locale's currency, without which it fails as a
#                           whole; the currencies' names and symbols are left
#                           out, as the signs do not depend on them.
# icupkg refuses a subset in which a kept item lacks an item it depends on.

cmake_policy(SET CMP0057 NEW)  # IN_LIST

foreach(var LIBRARY NAME SYMBOL OBJCOPY NM ICUPKG GENCCODE CXX WORK OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "IcuDataSubset.cmake needs -D${var}=...")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/IcuDataExtract.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/full" "${WORK}/subset")
# icupkg checks that every item's name starts with the file's own name.
set(full "${WORK}/full/${NAME}.dat")
set(subset "${WORK}/subset/${NAME}.dat")

hestrovane_extract_icu_package("${LIBRARY}" "${SYMBOL}" "${NM}" "${OBJCOPY}" "${full}")

run("${ICUPKG}" -l "${full}")
string(REPLACE "\n" ";" items "${run_output}")
set(kept "")
set(removed "")
foreach(item IN LISTS items)
  if(item STREQUAL "")
    continue()
  endif()
  if(item MATCHES "^coll/" OR item MATCHES "^[a-z][a-z][a-z]?(_[A-Za-z0-9]+)*\\.res$"
     OR item MATCHES "^(root|pool|metadata|numberingSystems)\\.res$"
     OR item MATCHES "^curr/(root|pool|supplementalData)\\.res$")
    list(APPEND kept "${item}")
  else()
    list(APPEND removed "${item}")
  endif()
endforeach()
foreach(needed coll/ucadata.icu coll/root.res coll/res_index.res root.res res_index.res pool.res)
  if(NOT needed IN_LIST kept)
    message(FATAL_ERROR "${LIBRARY}: the package has no ${needed}")
  endif()
endforeach()
list(JOIN removed "\n" removed_text)
file(WRITE "${WORK}/removed.txt" "${removed_text}\n")
list(JOIN kept "\n" kept_text)
file(WRITE "${WORK}/kept.txt" "${kept_text}\n")

run("${ICUPKG}" -r "${WORK}/removed.txt" "${full}" "${subset}")
# -e names the entry point as ICU's code refers to it ("_dat" is appended).
string(REGEX REPLACE "_dat$" "" entry "${SYMBOL}")
run("${GENCCODE}" -q -e "${entry}" -a gcc -d "${WORK}" "${subset}")
# The project has no assembler language enabled; the compiler driver
# assembles the file, running the preprocessor over it as genccode expects.
run("${CXX}" -c -x assembler-with-cpp "${WORK}/${NAME}_dat.S" -o "${OUTPUT}")
file(REMOVE_RECURSE "${WORK}")
