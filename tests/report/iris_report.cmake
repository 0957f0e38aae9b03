# The iris report the script tests look at: the bundled sample with its
# species as labels (the sample is in the usual order, 50 records each),
# one search run of fuzzclust, then the report of the same method.
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/dats ${TREE}/work)
file(COPY ${SAMPLE}/iris.inz ${SAMPLE}/iris.ind DESTINATION ${TREE}/dats)
set(labels "")
foreach(species setosa versicolor virginica)
  foreach(k RANGE 1 50)
    string(APPEND labels "${species}\n")
  endforeach()
endforeach()
file(WRITE ${TREE}/dats/iris.labels "${labels}")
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
