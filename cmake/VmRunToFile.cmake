# cmake -DPROGRAM=... -DARGUMENT=... -DOUTPUT=... -P VmRunToFile.cmake
# Runs PROGRAM ARGUMENT and writes its standard output to OUTPUT; a failure stops the build.
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} failed: ${result}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
