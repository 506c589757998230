# How the programs are linked, chosen by HESTROVANE_LINK:
#
#   static       (default) one static executable: the C library, libstdc++,
#                libgcc and ICU's code come from their static archives, but
#                not ICU's data (30 MB, nearly all of it never read). The
#                program maps the system's shared ICU data library (libicu's
#                libicudata.so.<major>, whose path is compiled in) read-only
#                the first time it needs ICU's data, and never in a worker
#                (src/platform/icu_data.h). No dynamic loader runs and no
#                shared library is mapped at start, so every worker reaches
#                its CPU as fast, and stays as small, as with the data linked
#                in, while the program is about 2.2 MB stripped and its
#                package can depend on the system's ICU data.
#   shared-data  libstdc++, libgcc and ICU's code static; the C library and
#                ICU's data are the system's shared libraries, loaded at every
#                start (cmake/icu_shared_data.cpp).
#   dynamic      everything shared, as a distribution would build it.
#
# docs/benchmarks.md gives size, start time and memory for each choice; CI
# packages and tests the default, and its link-mode stage builds every other
# mode and runs the integration tests against it.
#
# Other programs of the project (the tests) link as the program does, except
# that they always take the C library shared.
#
# Sanitizer and fuzzing builds always link dynamically: their runtimes expect
# the shared C library and C++ runtime.
set(HESTROVANE_LINK "static" CACHE STRING
    "How the C library, the C++ runtime and ICU are linked: static, shared-data or dynamic")
set_property(CACHE HESTROVANE_LINK PROPERTY STRINGS static shared-data dynamic)
get_property(_hestrovane_link_modes CACHE HESTROVANE_LINK PROPERTY STRINGS)

set(_hestrovane_link "${HESTROVANE_LINK}")
if(HESTROVANE_SANITIZE OR HESTROVANE_FUZZ)
  set(_hestrovane_link dynamic)
endif()
if(NOT _hestrovane_link IN_LIST _hestrovane_link_modes)
  list(JOIN _hestrovane_link_modes ", " _modes)
  message(FATAL_ERROR "HESTROVANE_LINK must be one of ${_modes}, not '${HESTROVANE_LINK}'")
endif()

# The system's shared ICU data library under the name that its run-time
# package installs (libicudata.so.<major>, not the development link), found
# beside the ICU library that FindICU found. The static program maps it; the
# tests read it in every mode; packaging names the package that owns it.
get_target_property(_uc_shared ICU::uc LOCATION)
get_filename_component(_icu_dir "${_uc_shared}" DIRECTORY)
string(REGEX MATCH "^[0-9]+" _icu_major "${ICU_VERSION}")
set(HESTROVANE_ICU_DATA_LIBRARY "${_icu_dir}/libicudata${CMAKE_SHARED_LIBRARY_SUFFIX}.${_icu_major}")
if(NOT EXISTS "${HESTROVANE_ICU_DATA_LIBRARY}")
  if(_hestrovane_link STREQUAL "static")
    message(FATAL_ERROR "HESTROVANE_LINK=static maps ${HESTROVANE_ICU_DATA_LIBRARY} at run time, "
                        "which is missing (libicu${_icu_major})")
  endif()
  set(HESTROVANE_ICU_DATA_LIBRARY "")
endif()

if(NOT _hestrovane_link STREQUAL "dynamic")
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

if(_hestrovane_link STREQUAL "static")
  # Only the program itself; a static C library in the test programs would
  # gain nothing. A static executable is never position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:NAME>,Hestrovane>:-static>)
  # Read by src/platform/icu_data.cpp, in the program and the tests alike.
  set(HESTROVANE_MAPS_ICU_DATA ON)
endif()

if(_hestrovane_link MATCHES "^(static|shared-data)$")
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

  # icu_data_entry.cpp says why ICU's code gets an empty data package.
  add_library(hestrovane_icu_data STATIC ${CMAKE_CURRENT_LIST_DIR}/icu_data_entry.cpp)
  target_include_directories(hestrovane_icu_data PRIVATE ${ICU_INCLUDE_DIRS})
  if(_hestrovane_link STREQUAL "shared-data")
    set(_data_library "${_icu_dir}/libicudata${CMAKE_SHARED_LIBRARY_SUFFIX}")
    if(NOT EXISTS "${_data_library}")
      message(FATAL_ERROR "HESTROVANE_LINK=${HESTROVANE_LINK} needs ${_data_library} (libicu-dev)")
    endif()
    # --no-as-needed keeps the data library a dependency although no symbol
    # is taken from it at link time.
    target_sources(hestrovane_icu_data PRIVATE ${CMAKE_CURRENT_LIST_DIR}/icu_shared_data.cpp)
    # The hand-over is a constructor that nothing calls: without this, the
    # linker leaves its object in the archive and ICU runs without data.
    target_link_options(hestrovane_icu_data INTERFACE
      "LINKER:-u,hestrovane_shared_icu_data_handover")
    target_link_libraries(hestrovane_icu_data PUBLIC
      "-Wl,--push-state,--no-as-needed" "${_data_library}" "-Wl,--pop-state" ${CMAKE_DL_LIBS})
  endif()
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
