# Writes PCH.sum, which the compiler cache hashes in place of a precompiled header
# (CCACHE_PCH_EXTSUM). clang writes the tree's folders into the header, and g++ writes a different
# header at each compile of the same command, so the header itself differs between two clones, or
# between two builds of one, and every batch that reads it would miss the cache. The sum is what the
# header is made of with the tree's folders taken out: its compile command and its preprocessed
# text, which holds every header it reads.
#   cmake -DPCH=<header.pch|header.gch> -DNAME=<target> -DBINARY_DIR=<tree> -DSOURCE_DIR=<sources> -P pch-sum.cmake
file(STRINGS "${BINARY_DIR}/compile_commands.json" lines
     REGEX "\"command\": .* -o CMakeFiles/${NAME}\\.dir/cmake_pch\\.hxx\\.(pch|gch) ")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${NAME}: ${count} compile commands make its precompiled header, not one")
endif()
string(REGEX REPLACE "^ *\"command\": \"(.*)\",?$" "\\1" command "${lines}")
string(REPLACE "\\\"" "\"" command "${command}")
string(REPLACE "\\\\" "\\" command "${command}")
separate_arguments(arguments UNIX_COMMAND "${command}")

# The same command, preprocessing only: without its output, dependency file and clang's -Xclang -emit-pch.
set(preprocess)
list(LENGTH arguments count)
set(index 0)
while(index LESS count)
  list(GET arguments ${index} argument)
  math(EXPR next "${index} + 1")
  if(next LESS count)
    list(GET arguments ${next} following)
  else()
    set(following "")
  endif()
  if(argument MATCHES "^-(o|MT|MF)$" OR (argument STREQUAL "-Xclang" AND following STREQUAL "-emit-pch"))
    math(EXPR index "${index} + 2")
    continue()
  elseif(NOT argument MATCHES "^-(c|MD)$")
    list(APPEND preprocess "${argument}")
  endif()
  set(index ${next})
endwhile()
execute_process(COMMAND ${preprocess} -E -o "${PCH}.ii" WORKING_DIRECTORY "${BINARY_DIR}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME}: preprocessing its precompiled header failed")
endif()
file(READ "${PCH}.ii" text)
file(REMOVE "${PCH}.ii")
set(sum "${command}\n${text}")
foreach(dir IN ITEMS "${BINARY_DIR}" "${SOURCE_DIR}")
  string(REPLACE "${dir}" "<tree>" sum "${sum}")
endforeach()
string(SHA256 sum "${sum}")
set(old)
if(EXISTS "${PCH}.sum")
  file(READ "${PCH}.sum" old)
endif()
if(NOT old STREQUAL "${sum}\n")
  file(WRITE "${PCH}.sum" "${sum}\n")
endif()
