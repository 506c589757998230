# Run at build time (cmake -P): a directory of rival ICU data for ICU_DATA to
# name, which the program must ignore. -DPACKAGE: ICU's whole package
# (<name>.dat); -DICUPKG: the tool; -DOUT: the directory to make.
#
#   <name>/sv.res    Persian's bundle in place of Swedish: other signs;
#   <name>/root.res  bytes that are no bundle at all;
#   <name>.dat       the whole package with the same Persian Swedish, and
#                    Persian once more as the locale xx, which ICU lacks.
foreach(var PACKAGE ICUPKG OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PlantIcuData.cmake needs -D${var}=...")
  endif()
endforeach()
get_filename_component(name "${PACKAGE}" NAME_WE)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/${name}" "${OUT}/items")
execute_process(COMMAND "${ICUPKG}" -x fa.res -d "${OUT}/items" "${PACKAGE}" RESULT_VARIABLE failed)
if(failed OR NOT EXISTS "${OUT}/items/fa.res")
  message(FATAL_ERROR "icupkg could not take fa.res out of ${PACKAGE}")
endif()
file(COPY_FILE "${OUT}/items/fa.res" "${OUT}/${name}/sv.res")
file(WRITE "${OUT}/${name}/root.res" "no resource bundle, only text that looks like none\n")
file(COPY_FILE "${OUT}/items/fa.res" "${OUT}/items/sv.res")
file(COPY_FILE "${OUT}/items/fa.res" "${OUT}/items/xx.res")
file(WRITE "${OUT}/items/added.txt" "sv.res\nxx.res\n")
execute_process(COMMAND "${ICUPKG}" -r sv.res -a "${OUT}/items/added.txt" -s "${OUT}/items"
                        "${PACKAGE}" "${OUT}/${name}.dat"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "icupkg could not make the rival package ${OUT}/${name}.dat")
endif()
file(REMOVE_RECURSE "${OUT}/items")
