# Runs GENERATOR into OUTPUT and fails when OUTPUT is not byte for byte
# EXPECTED, the checked-in tables, showing the start of the difference.
execute_process(COMMAND ${GENERATOR} OUTPUT_FILE ${OUTPUT} ERROR_VARIABLE report RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The generator failed (${status}):\n${report}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${OUTPUT} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  execute_process(COMMAND diff -u ${EXPECTED} ${OUTPUT} OUTPUT_VARIABLE difference)
  string(SUBSTRING "${difference}" 0 2000 difference)
  message(FATAL_ERROR "${EXPECTED} is not what the generator writes (${OUTPUT}); regenerate it as "
                      "tools/generate_gb_tables.cpp says.\n${difference}")
endif()
