# How the programs are linked, chosen by HESTROVANE_LINK:
#
#   shared-data  (default) libstdc++, libgcc and ICU's code come from their
#                static archives; ICU's data (libicudata, 30 MB) and the C
#                library are the system's shared libraries. The program is
#                about 1.5 MB stripped, a Debian package can depend on the
#                system's C library and ICU data, and it starts much faster
#                than a dynamic build, whose loader resolves libstdc++'s and
#                ICU's symbols at every start.
#   static       one static executable: the C library, libstdc++, libgcc and
#                ICU's code and data all come from their static archives. It
#                starts fastest and its workers are smallest, but it is 33 MB
#                and gets no fixes of the system's C library or ICU.
#   dynamic      everything shared, as a distribution would build it.
#
# docs/benchmarks.md gives size, start time and memory for each choice; CI
# builds every one of them and runs the integration tests against it.
#
# Other programs of the project (the tests) link as the program does, except
# that they always take the C library shared.
#
# Sanitizer and fuzzing builds always link dynamically: their runtimes expect
# the shared C library and C++ runtime.
set(HESTROVANE_LINK "shared-data" CACHE STRING
    "How the C library, the C++ runtime and ICU are linked: shared-data, static or dynamic")
set_property(CACHE HESTROVANE_LINK PROPERTY STRINGS shared-data static dynamic)
get_property(_hestrovane_link_modes CACHE HESTROVANE_LINK PROPERTY STRINGS)

set(_hestrovane_link "${HESTROVANE_LINK}")
if(HESTROVANE_SANITIZE OR HESTROVANE_FUZZ)
  set(_hestrovane_link dynamic)
endif()
if(NOT _hestrovane_link IN_LIST _hestrovane_link_modes)
  list(JOIN _hestrovane_link_modes ", " _modes)
  message(FATAL_ERROR "HESTROVANE_LINK must be one of ${_modes}, not '${HESTROVANE_LINK}'")
endif()

if(NOT _hestrovane_link STREQUAL "dynamic")
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

if(_hestrovane_link STREQUAL "static")
  # Only the program itself; a static C library in the test programs would
  # gain nothing. A static executable is never position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:NAME>,Hestrovane>:-static>)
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
  get_filename_component(_icu_dir "${_uc_archive}" DIRECTORY)
  if(_hestrovane_link STREQUAL "shared-data")
    set(_data_library "${_icu_dir}/libicudata${CMAKE_SHARED_LIBRARY_SUFFIX}")
  else()
    set(_data_library "${_icu_dir}/libicudata.a")
  endif()
  if(NOT EXISTS "${_data_library}")
    message(FATAL_ERROR "HESTROVANE_LINK=${HESTROVANE_LINK} needs ${_data_library} (libicu-dev)")
  endif()

  if(_hestrovane_link STREQUAL "shared-data")
    # icu_shared_data.cpp says why the static code needs a go-between to
    # use the shared data; --no-as-needed keeps the data library a
    # dependency although no symbol is taken from it at link time.
    add_library(hestrovane_icu_data STATIC ${CMAKE_CURRENT_LIST_DIR}/icu_shared_data.cpp)
    target_include_directories(hestrovane_icu_data PRIVATE ${ICU_INCLUDE_DIRS})
    target_link_libraries(hestrovane_icu_data PUBLIC
      "-Wl,--push-state,--no-as-needed" "${_data_library}" "-Wl,--pop-state" ${CMAKE_DL_LIBS})
  else()
    add_library(hestrovane_icu_data STATIC IMPORTED)
    set_target_properties(hestrovane_icu_data PROPERTIES IMPORTED_LOCATION "${_data_library}")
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
