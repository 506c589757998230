# Included by the build-time scripts IcuDataSubset.cmake and
# IcuDataPackage.cmake: takes ICU's whole data package out of the system's
# shared ICU data library, which holds it as the one object of its read-only
# data section, under ICU's data symbol.

# run(COMMAND...) runs a tool, fails with its output when it fails, and
# leaves its standard output in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed: ${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Writes the package that LIBRARY defines as SYMBOL to the file OUTPUT, with
# the tools NM and OBJCOPY.
function(hestrovane_extract_icu_package library symbol nm objcopy output)
  run("${nm}" -D -S --defined-only "${library}")
  if(NOT run_output MATCHES "[0-9a-f]+ ([0-9a-f]+) R ${symbol}\n")
    message(FATAL_ERROR "${library} defines no read-only object ${symbol}")
  endif()
  math(EXPR symbol_size "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
  run("${objcopy}" -O binary --only-section=.rodata "${library}" "${output}")
  file(SIZE "${output}" section_size)
  if(NOT section_size EQUAL symbol_size)
    message(FATAL_ERROR "${library}: .rodata holds ${section_size} bytes, "
                        "${symbol} ${symbol_size}: the package is not the whole section")
  endif()
endfunction()
