# Run by cpack when it makes the package: the Depends of the static build.
#
# dpkg-shlibdeps finds nothing to depend on in a static executable, yet the
# program maps the system's ICU data library at run time, so the package
# depends on the package that owns that file, at least at the version that
# is installed where the package is made.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_HESTROVANE_ICU_DATA_LIBRARY)
  execute_process(COMMAND dpkg-query -S "${CPACK_HESTROVANE_ICU_DATA_LIBRARY}"
                  OUTPUT_VARIABLE _owner ERROR_VARIABLE _error RESULT_VARIABLE _failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_failed)
    message(FATAL_ERROR "no installed package owns ${CPACK_HESTROVANE_ICU_DATA_LIBRARY}: ${_error}")
  endif()
  # "libicu72:amd64: /usr/lib/...": the first owner, with its architecture
  # for the version query and without it for the field.
  string(REGEX REPLACE "[,:] .*" "" _owner "${_owner}")
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${_owner}"
                  OUTPUT_VARIABLE _version RESULT_VARIABLE _failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_failed OR NOT _version)
    message(FATAL_ERROR "dpkg-query finds no version of ${_owner}")
  endif()
  string(REGEX REPLACE ":.*" "" _package "${_owner}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_package} (>= ${_version})")
endif()
