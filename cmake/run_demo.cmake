# The four programs one after the other on the bundled iris CSV, in a fresh
# tree (dats/, work/) with no standard input: the import (the species kept
# as labels), "fuzzclust iris 2 0" (its console trace left in console.txt),
# the report of the same method on the centres that run stored, and the
# memberships of the CSV's records under the model of 3 clusters.
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/dats ${TREE}/work)

function(demo_step program)
  execute_process(COMMAND ${program} ${ARGN}
    WORKING_DIRECTORY ${TREE}/work
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out
    RESULT_VARIABLE status)
  message("${out}")
  if(NOT status EQUAL 0)
    get_filename_component(name ${program} NAME)
    message(FATAL_ERROR "${name} ended with status ${status}")
  endif()
endfunction()

demo_step(${IMPORT} ${CSV} iris --label species --clusters 2-4)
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
demo_step(${REPORT} iris 2)
demo_step(${ASSIGN} iris 2 3 ${CSV} --out ${TREE}/work/iris-assigned-c3.csv)
file(STRINGS ${TREE}/work/iris-assigned-c3.csv head LIMIT_COUNT 4)
list(JOIN head "\n" head)
message("${head}\n...")
