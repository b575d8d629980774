# Runs one kqsim command three times on the virtual clock and compares:
#   cmake -DKQSIM=... -DARGS=a@@b -DOUT=dir [-DPCAP=ON] [-DDROP=regex] -P repeat_case.cmake
# Passes when every run exits 0 and prints the same output (stdout, and
# stderr's lines as a sorted set; the wall time of the closing line and the number of the work-item
# worker in trace lines are left out)
# and, with PCAP, writes the same capture byte for byte.  Lines of stdout that
# match DROP (figures of wall time or memory) are left out.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "@@" ";" ARGS "${ARGS}")
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
foreach(run 1 2 3)
  set(extra)
  if(PCAP)
    set(extra --pcap "${OUT}/run${run}.pcap")
  endif()
  execute_process(COMMAND ${KQSIM} ${ARGS} ${extra} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 60)
  if(DROP)
    string(REGEX REPLACE "${DROP}[^\n]*\n" "" out "${out}")
  endif()
  # Which of the pool's workers takes a work item is the host's thread order,
  # not the driver's behaviour: trace lines name the pool, not the worker.
  string(REGEX REPLACE "\\[NdisWorker[0-9]+\\]" "[NdisWorker]" err "${err}")
  # The trace on stderr: lines of threads that run at the same virtual instant
  # come in thread order, so stderr is compared as a sorted set of lines.
  string(REPLACE ";" "\\;" err "${err}")
  string(REPLACE "\n" ";" errlines "${err}")
  list(SORT errlines)
  list(JOIN errlines "\n" err)
  set(all "${out}${err}")
  if(NOT "${rc}" STREQUAL "0")
    message(FATAL_ERROR "kqsim ${ARGS}: run ${run}: exit status ${rc}\n${all}")
  endif()
  string(REGEX REPLACE "\\([0-9]+ ms wall time\\)" "(wall time)" all "${all}")
  file(WRITE "${OUT}/run${run}.txt" "${all}")
  if(run EQUAL 1)
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}/run1.txt" "${OUT}/run${run}.txt"
                  RESULT_VARIABLE differ)
  if(differ)
    file(READ "${OUT}/run1.txt" first)
    message(FATAL_ERROR "kqsim ${ARGS}: run ${run} printed other output than run 1\n"
                        "---- run 1:\n${first}\n---- run ${run}:\n${all}")
  endif()
  if(PCAP)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}/run1.pcap" "${OUT}/run${run}.pcap"
                    RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "kqsim ${ARGS}: run ${run} wrote another capture than run 1 "
                          "(${OUT}/run1.pcap, ${OUT}/run${run}.pcap)")
    endif()
  endif()
endforeach()
message(STATUS "kqsim ${ARGS}: three runs alike")
