# Run by cpack after it has made the package: gives Installed-Size the value
# that Debian's own tools compute.
#
# cpack sums the sizes of the files that stat reports, so each symbolic link
# counts its target's whole size (the lower-case hestrovane counts the
# program twice) and each directory 4 KiB. dpkg-gencontrol counts a regular
# file's size in KiB, rounded up, and 1 KiB for every other entry; the
# package is unpacked, its control file corrected and the package built
# again with dpkg-deb.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_tree "${CPACK_TOPLEVEL_DIRECTORY}/installed-size")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND dpkg-deb -R "${_deb}" "${_tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${_tree}/*")
  list(FILTER _entries EXCLUDE REGEX "^${_tree}/DEBIAN(/|$)")
  set(_kib 1)  # the package's top directory
  foreach(_entry IN LISTS _entries)
    if(IS_SYMLINK "${_entry}" OR IS_DIRECTORY "${_entry}")
      math(EXPR _kib "${_kib} + 1")
    else()
      file(SIZE "${_entry}" _bytes)
      math(EXPR _kib "${_kib} + (${_bytes} + 1023) / 1024")
    endif()
  endforeach()

  file(READ "${_tree}/DEBIAN/control" _control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${_kib}\n" _control "${_control}")
  file(WRITE "${_tree}/DEBIAN/control" "${_control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${_tree}" "${_deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_tree}")
  message(STATUS "Installed-Size of ${_deb}: ${_kib} KiB")
endforeach()
