# The iris report the script tests look at: the iris CSV of the examples
# imported with its species as labels (so NAME.labels and NAME.columns are
# the importer's own), one search run of fuzzclust, then the report of the
# same method.
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/dats ${TREE}/work)
execute_process(COMMAND ${IMPORT} ${CSV} iris --label species --clusters 2-4
  WORKING_DIRECTORY ${TREE}/work OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzzclust-import ended with status ${status}")
endif()
execute_process(COMMAND ${FUZZCLUST} iris 2 0 WORKING_DIRECTORY ${TREE}/work
  INPUT_FILE /dev/null OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzzclust ended with status ${status}")
endif()
execute_process(COMMAND ${REPORT} iris 2 WORKING_DIRECTORY ${TREE}/work
  OUTPUT_VARIABLE out RESULT_VARIABLE status)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzzclust-report ended with status ${status}")
endif()
