# How the programs are linked, chosen by HESTROVANE_LINK:
#
#   static       (default) the program Hestrovane is one static executable:
#                the C library, libstdc++, libgcc and ICU's uc, i18n and data
#                libraries all come from their static archives. No dynamic
#                loader runs and no shared library is mapped, so every worker
#                reaches its CPU sooner and stays smaller; the ICU data that a
#                process never reads is never paged in. Other programs of the
#                project (the tests) link the C++ runtime and ICU statically
#                and the C library dynamically.
#   shared-libc  libstdc++, libgcc and ICU static, the C library shared.
#   shared-icu   libstdc++ and libgcc static, ICU and the C library shared.
#   dynamic      everything shared.
#
# docs/benchmarks.md gives start time and memory for each choice.
#
# Sanitizer and fuzzing builds always link dynamically: their runtimes expect
# the shared C library and C++ runtime.
set(HESTROVANE_LINK "static" CACHE STRING
    "How the C library, the C++ runtime and ICU are linked: static, shared-libc, shared-icu or dynamic")
set_property(CACHE HESTROVANE_LINK PROPERTY STRINGS static shared-libc shared-icu dynamic)

set(_hestrovane_link "${HESTROVANE_LINK}")
if(HESTROVANE_SANITIZE OR HESTROVANE_FUZZ)
  set(_hestrovane_link dynamic)
endif()
if(NOT _hestrovane_link MATCHES "^(static|shared-libc|shared-icu|dynamic)$")
  message(FATAL_ERROR "HESTROVANE_LINK must be static, shared-libc, shared-icu or dynamic, "
                      "not '${HESTROVANE_LINK}'")
endif()

if(NOT _hestrovane_link STREQUAL "dynamic")
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

if(_hestrovane_link STREQUAL "static")
  # Only the program itself; a static C library in the test programs would
  # gain nothing. A static executable is never position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:NAME>,Hestrovane>:-static>)
endif()

if(_hestrovane_link STREQUAL "static" OR _hestrovane_link STREQUAL "shared-libc")
  # The archive that sits beside a shared ICU library that FindICU found.
  function(_hestrovane_icu_archive target out)
    get_target_property(_shared ${target} LOCATION)
    get_filename_component(_dir "${_shared}" DIRECTORY)
    get_filename_component(_name "${_shared}" NAME_WE)
    set(_archive "${_dir}/${_name}.a")
    if(NOT EXISTS "${_archive}")
      message(FATAL_ERROR "HESTROVANE_LINK=${HESTROVANE_LINK} needs ${_archive} (libicu-dev); "
                          "configure with -DHESTROVANE_LINK=shared-icu to link ICU dynamically")
    endif()
    set(${out} "${_archive}" PARENT_SCOPE)
  endfunction()

  _hestrovane_icu_archive(ICU::uc _uc_archive)
  _hestrovane_icu_archive(ICU::i18n _i18n_archive)
  get_filename_component(_icu_dir "${_uc_archive}" DIRECTORY)
  set(_data_archive "${_icu_dir}/libicudata.a")
  if(NOT EXISTS "${_data_archive}")
    message(FATAL_ERROR "HESTROVANE_LINK=${HESTROVANE_LINK} needs ${_data_archive} (libicu-dev)")
  endif()

  add_library(hestrovane_icu_data STATIC IMPORTED)
  set_target_properties(hestrovane_icu_data PROPERTIES IMPORTED_LOCATION "${_data_archive}")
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
    INTERFACE_LINK_LIBRARIES "hestrovane_icu_data;${CMAKE_DL_LIBS}")
endif()

message(STATUS "Hestrovane linking: ${_hestrovane_link}")
