# How the programs are linked, chosen by HESTROVANE_LINK:
#
#   static   (default) one static executable: the C library, libstdc++,
#            libgcc and ICU's code come from their static archives, and the
#            part of ICU's data that the locale rules read (every locale's
#            collation and number symbols, about 7 MB of the 30 MB package)
#            is built into it (cmake/IcuData.cmake). It reads no file for its
#            locale rules and needs nothing installed besides itself, so it
#            gives the same answers on every system; no dynamic loader runs
#            and no shared library is mapped, so every worker reaches its CPU
#            as fast, and stays as small, as a static program can.
#   dynamic  everything shared, the system's full ICU data included, as a
#            distribution would build it.
#
# In both, ICU is told once, before its data is first used, to read no data
# file at all (src/platform/locale_rules.cpp), so that ICU_DATA changes
# nothing.
#
# docs/benchmarks.md gives size, start time and memory for each choice; CI
# packages and tests the default and builds every mode (CMakePresets.json),
# running the integration tests against each.
#
# Other programs of the project (the tests) link as the program does, except
# that they always take the C library shared.
#
# Sanitizer and fuzzing builds always link dynamically: their runtimes expect
# the shared C library and C++ runtime.
set(HESTROVANE_LINK "static" CACHE STRING
    "How the C library, the C++ runtime and ICU are linked: static or dynamic")
set_property(CACHE HESTROVANE_LINK PROPERTY STRINGS static dynamic)
get_property(_hestrovane_link_modes CACHE HESTROVANE_LINK PROPERTY STRINGS)

set(_hestrovane_link "${HESTROVANE_LINK}")
if(HESTROVANE_SANITIZE OR HESTROVANE_FUZZ)
  set(_hestrovane_link dynamic)
endif()
if(NOT _hestrovane_link IN_LIST _hestrovane_link_modes)
  list(JOIN _hestrovane_link_modes ", " _modes)
  message(FATAL_ERROR "HESTROVANE_LINK must be one of ${_modes}, not '${HESTROVANE_LINK}'")
endif()

# The system's shared ICU libraries, whatever the mode: the static build
# takes its data subset from the data library, and the tests' oracle of the
# locale rules links all three.
get_target_property(_uc_shared ICU::uc LOCATION)
get_target_property(_i18n_shared ICU::i18n LOCATION)
get_filename_component(_icu_dir "${_uc_shared}" DIRECTORY)
string(REGEX MATCH "^[0-9]+" HESTROVANE_ICU_MAJOR "${ICU_VERSION}")
set(HESTROVANE_ICU_DATA_LIBRARY
    "${_icu_dir}/libicudata${CMAKE_SHARED_LIBRARY_SUFFIX}.${HESTROVANE_ICU_MAJOR}")
set(HESTROVANE_ICU_SHARED_LIBRARIES "${_i18n_shared};${_uc_shared};${HESTROVANE_ICU_DATA_LIBRARY}")

# The data subset (and, for the tests, the whole package).
include(${CMAKE_CURRENT_LIST_DIR}/IcuData.cmake)

if(_hestrovane_link STREQUAL "static")
  add_link_options(-static-libstdc++ -static-libgcc)
  # Only the programs that the package installs (the targets whose
  # HESTROVANE_PROGRAM property is on); a static C library in the test
  # programs would gain nothing. A static executable is never
  # position-independent. Its dlopen loads nothing
  # (src/platform/static_dlopen.cpp says why), which also keeps the C
  # library's static dlopen, and its warning, out of the link.
  add_link_options($<$<BOOL:$<TARGET_PROPERTY:HESTROVANE_PROGRAM>>:-static>
                   $<$<BOOL:$<TARGET_PROPERTY:HESTROVANE_PROGRAM>>:-Wl,--wrap=dlopen>)
  add_library(hestrovane_static_dlopen STATIC ${PROJECT_SOURCE_DIR}/src/platform/static_dlopen.cpp)

  # The archive that sits beside a shared ICU library that FindICU found.
  function(_hestrovane_icu_archive target out)
    get_target_property(_shared ${target} LOCATION)
    get_filename_component(_dir "${_shared}" DIRECTORY)
    get_filename_component(_name "${_shared}" NAME_WE)
    set(_archive "${_dir}/${_name}.a")
    if(NOT EXISTS "${_archive}")
      message(FATAL_ERROR "HESTROVANE_LINK=${HESTROVANE_LINK} needs ${_archive} (libicu-dev); "
                          "configure with -DHESTROVANE_LINK=dynamic to link ICU dynamically")
    endif()
    set(${out} "${_archive}" PARENT_SCOPE)
  endfunction()
  _hestrovane_icu_archive(ICU::uc _uc_archive)
  _hestrovane_icu_archive(ICU::i18n _i18n_archive)

  foreach(_component uc i18n)
    set(_archive "${_${_component}_archive}")
    set_target_properties(ICU::${_component} PROPERTIES
      IMPORTED_LOCATION "${_archive}"
      IMPORTED_LOCATION_RELEASE "${_archive}"
      IMPORTED_LOCATION_DEBUG "${_archive}")
  endforeach()
  # i18n needs uc and uc needs the data: the archives follow in that order.
  set_target_properties(ICU::i18n PROPERTIES INTERFACE_LINK_LIBRARIES ICU::uc)
  set_target_properties(ICU::uc PROPERTIES
    INTERFACE_LINK_LIBRARIES "hestrovane_icu_data;hestrovane_static_dlopen;${CMAKE_DL_LIBS}")
endif()

message(STATUS "Hestrovane linking: ${_hestrovane_link}")
