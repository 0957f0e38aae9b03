# Runs "fuzzclust iris 2 0" in a fresh copy of the sample tree, with no
# standard input, and leaves the console trace and the result files there;
# then the report of the same method on the centres that run stored.
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/dats ${TREE}/work)
file(COPY ${SAMPLE}/iris.inz ${SAMPLE}/iris.ind DESTINATION ${TREE}/dats)
execute_process(COMMAND ${FUZZCLUST} iris 2 0
  WORKING_DIRECTORY ${TREE}/work
  INPUT_FILE /dev/null
  OUTPUT_FILE ${TREE}/console.txt
  RESULT_VARIABLE status)
file(READ ${TREE}/console.txt trace)
message("${trace}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzzclust ended with status ${status}")
endif()
message("\nConsole trace: ${TREE}/console.txt\nResult files: ${TREE}/dats/")
execute_process(COMMAND ${REPORT} iris 2
  WORKING_DIRECTORY ${TREE}/work
  INPUT_FILE /dev/null
  OUTPUT_VARIABLE summary
  RESULT_VARIABLE status)
message("${summary}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzzclust-report ended with status ${status}")
endif()
