# Installs the build tree BUILD into a fresh PREFIX and checks that every
# program of PROGRAMS is in PREFIX/BINDIR and runs (the companions' --help);
# the four the README lists must be among them.
cmake_minimum_required(VERSION 3.25)
foreach(program fuzzclust fuzzclust-report fuzzclust-import fuzzclust-assign)
  if(NOT program IN_LIST PROGRAMS)
    message(FATAL_ERROR "${program} is not among the programs built: ${PROGRAMS}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ended with status ${status}:\n${out}")
endif()
foreach(program IN LISTS PROGRAMS)
  set(path ${PREFIX}/${BINDIR}/${program})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${program} is not installed (no ${path})")
  endif()
  # fuzzclust itself takes no options; its companions show their usage.
  if(NOT program STREQUAL "fuzzclust")
    execute_process(COMMAND ${path} --help OUTPUT_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "installed ${program} --help ended with status ${status}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
