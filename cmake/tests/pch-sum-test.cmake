# The sum that stands for a precompiled header is the same in two clone folders and changes when a
# header it reads changes.
#   cmake -DCOMPILER=<clang++ or g++> -DEXTENSION=<pch or gch> -DWORK=<scratch folder> -P pch-sum-test.cmake
set(script "${CMAKE_CURRENT_LIST_DIR}/../pch-sum.cmake")
set(header "CMakeFiles/prelude.dir/cmake_pch.hxx.${EXTENSION}")
file(REMOVE_RECURSE "${WORK}")

function(make_tree dir)
  set(pch_dir "${dir}/CMakeFiles/prelude.dir")
  file(WRITE "${dir}/include/prelude.hxx" "#include <vector>\n#include \"local.hpp\"\n")
  file(WRITE "${dir}/include/local.hpp" "inline int local() { return 1; }\n")
  file(WRITE "${pch_dir}/cmake_pch.hxx" "#include <prelude.hxx>\n")
  file(WRITE "${pch_dir}/cmake_pch.hxx.cxx" "/* generated */\n")
  # Shaped as the build writes it: the folders absolute, the output relative.
  if(EXTENSION STREQUAL "pch")
    set(command "${COMPILER} -DTHE_BATCH -I${dir}/include -O1 -Xclang -fno-pch-timestamp -Xclang -emit-pch")
    string(APPEND command " -Xclang -include -Xclang ${pch_dir}/cmake_pch.hxx -x c++-header -MD -MT x")
    string(APPEND command " -MF ${header}.d")
  else()
    set(command "${COMPILER} -DTHE_BATCH -I${dir}/include -O1 -Winvalid-pch -x c++-header")
    string(APPEND command " -include ${pch_dir}/cmake_pch.hxx")
  endif()
  string(APPEND command " -o ${header} -c ${pch_dir}/cmake_pch.hxx.cxx")
  file(WRITE "${dir}/compile_commands.json"
       "[\n{\n  \"directory\": \"${dir}\",\n  \"command\": \"${command}\",\n  \"file\": \"x\"\n}\n]\n")
endfunction()

function(sum_of out dir)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DPCH=${dir}/${header}"
                          -DNAME=prelude "-DBINARY_DIR=${dir}" "-DSOURCE_DIR=${dir}" -P "${script}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the sum of ${dir} failed")
  endif()
  file(READ "${dir}/${header}.sum" sum)
  set(${out} "${sum}" PARENT_SCOPE)
endfunction()

make_tree("${WORK}/first")
make_tree("${WORK}/second-clone")
sum_of(first "${WORK}/first")
sum_of(second "${WORK}/second-clone")
if(NOT first STREQUAL second)
  message(FATAL_ERROR "two clone folders give two sums: ${first} ${second}")
endif()
file(WRITE "${WORK}/second-clone/include/local.hpp" "inline int local() { return 2; }\n")
sum_of(changed "${WORK}/second-clone")
if(changed STREQUAL first)
  message(FATAL_ERROR "a changed header kept the sum")
endif()
file(REMOVE_RECURSE "${WORK}")
