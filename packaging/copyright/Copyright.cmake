# Writes the package's machine-readable copyright file for a link mode: what
# the mode links into the executable decides which holders and licences the
# file names. The static mode links ICU's code and the part of ICU's data
# that the locale rules read (collation and number symbols, from the Unicode
# CLDR), both under ICU's licence (Unicode-DFS-2016, and the ICU licence of
# its older parts); the dynamic mode takes both from the system's ICU
# packages, with their own copyright files.

set(_hestrovane_copyright_dir ${CMAKE_CURRENT_LIST_DIR})

# Appends one line to a list variable of the caller.
macro(_hestrovane_add list text)
  list(APPEND ${list} "${text}")
endmacro()

function(hestrovane_copyright mode out)
  set(holders "")
  set(parts "")
  set(licenses Expat)
  if(mode STREQUAL "static")
    _hestrovane_add(holders "1991-2022 Unicode, Inc. and others (ICU, and its data from the Unicode CLDR)")
    _hestrovane_add(holders "1995-2016 International Business Machines Corporation and others (ICU)")
    _hestrovane_add(parts "ICU's libicuuc and libicui18n")
    _hestrovane_add(parts "ICU's data for every locale's collation and number symbols (icudt, from the Unicode CLDR)")
    list(APPEND licenses Unicode-DFS-2016 ICU)
  endif()
  _hestrovane_add(holders "1988-2023 Free Software Foundation, Inc. (GCC runtime, GNU C Library)")
  if(mode STREQUAL "dynamic")
    _hestrovane_add(parts "GCC's start-up files (crtbegin, crtend)")
  else()
    _hestrovane_add(parts "libstdc++ and libgcc of GCC, with GCC's start-up files")
  endif()
  list(APPEND licenses "GPL-3+ with GCC-exception-3.1")
  if(mode STREQUAL "static")
    _hestrovane_add(parts "the GNU C Library (libc, libm)")
  else()
    _hestrovane_add(parts "the GNU C Library's start-up files and libc_nonshared")
  endif()
  list(APPEND licenses LGPL-2.1+)

  list(TRANSFORM holders PREPEND " ")
  list(TRANSFORM parts PREPEND " - ")
  list(JOIN holders "\n" HESTROVANE_LINKED_COPYRIGHT)
  list(JOIN parts "\n" HESTROVANE_LINKED_COMMENT)
  list(JOIN licenses " and " HESTROVANE_LINKED_LICENSE)
  set(HESTROVANE_LINK_MODE ${mode})
  configure_file(${_hestrovane_copyright_dir}/header.in ${out} @ONLY)

  foreach(license IN LISTS licenses)
    string(REPLACE " with " "-with-" file_name "${license}")
    file(READ ${_hestrovane_copyright_dir}/${file_name}.license text)
    file(APPEND ${out} "\n${text}")
  endforeach()
endfunction()
