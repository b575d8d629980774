# Runs one kqsim case: cmake -DKQSIM=... -DARGS=a@@b -DRC=n -DMATCH=regex
#   [-DNOMATCH=regex] -P run_case.cmake
# Passes when the exit status is RC and the output (stdout and stderr
# together) matches MATCH and not NOMATCH.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "@@" ";" ARGS "${ARGS}")
execute_process(COMMAND ${KQSIM} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 60)
set(all "${out}${err}")
if(NOT "${rc}" STREQUAL "${RC}")
  message(FATAL_ERROR "kqsim ${ARGS}: exit status ${rc}, expected ${RC}\n${all}")
endif()
if(NOT all MATCHES "${MATCH}")
  message(FATAL_ERROR "kqsim ${ARGS}: output does not match \"${MATCH}\"\n${all}")
endif()
if(DEFINED NOMATCH AND all MATCHES "${NOMATCH}")
  message(FATAL_ERROR "kqsim ${ARGS}: output matches \"${NOMATCH}\"\n${all}")
endif()
