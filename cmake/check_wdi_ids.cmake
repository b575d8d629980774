# Regenerates the WDI id header from the tables in tests/reference/wdi/ and fails when
# the checked-in os/include/os/wdi_ids.h differs from it.
#   cmake -DPYTHON=... -DSRC=<tree> -DOUT=<file> -P check_wdi_ids.cmake
execute_process(COMMAND ${PYTHON} ${SRC}/tools/gen_wdi_ids.py ${SRC}/tests/reference/wdi ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tools/gen_wdi_ids.py failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${SRC}/os/include/os/wdi_ids.h RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "os/include/os/wdi_ids.h is not what tools/gen_wdi_ids.py makes of tests/reference/wdi/: "
                      "run python3 tools/gen_wdi_ids.py tests/reference/wdi os/include/os/wdi_ids.h")
endif()
