# A prelude's text is written into the shared folder where it is missing, and a header already there
# is left as it is: rewritten, it would send every other tree's preludes and batches to be built again.
#   cmake -DWORK=<scratch folder> -P prelude-text-test.cmake
set(script "${CMAKE_CURRENT_LIST_DIR}/../prelude-text.cmake")
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/tree/prelude.hxx" "#include <vector>\n")
set(header "${WORK}/shared/0123456789abcdef/prelude.hxx")

function(write_prelude tag)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSTAGED=${WORK}/tree/prelude.hxx" "-DHEADER=${header}"
                          "-DTAG=${tag}" -P "${script}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the prelude's text was not written: ${status}")
  endif()
endfunction()

write_prelude(first)
file(READ "${header}" text)
if(NOT text STREQUAL "#include <vector>\n")
  message(FATAL_ERROR "a missing header is written with the tree's text, not: ${text}")
endif()

# A second tree's run keeps the header as it is, and leaves no copy of its own behind.
file(WRITE "${header}" "kept\n")
write_prelude(second)
file(READ "${header}" text)
if(NOT text STREQUAL "kept\n")
  message(FATAL_ERROR "an existing header was rewritten: ${text}")
endif()
file(GLOB left "${WORK}/shared/0123456789abcdef/*")
if(NOT left STREQUAL "${header}")
  message(FATAL_ERROR "the shared folder holds more than the header: ${left}")
endif()
file(REMOVE_RECURSE "${WORK}")
