# A clang prelude's compile names no folder of the tree, so the precompiled header records none: the
# compiler cache gives it to every tree, and a tree that takes one made elsewhere reads nothing of
# the tree that made it.
#   cmake -DBINARY_DIR=<tree> -DSOURCE_DIR=<sources> -P clang-prelude-test.cmake
file(STRINGS "${BINARY_DIR}/compile_commands.json" commands REGEX "\"command\": .* -Xclang -emit-pch ")
list(LENGTH commands count)
if(count EQUAL 0)
  message(FATAL_ERROR "no compile makes a precompiled prelude")
endif()
foreach(command IN LISTS commands)
  foreach(dir IN ITEMS "${BINARY_DIR}" "${SOURCE_DIR}")
    # The folder itself or a path inside it; a sibling that shares its name's start is not the tree.
    foreach(named IN ITEMS "${dir}/" "${dir} " "${dir}\\\"")
      string(FIND "${command}" "${named}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "a prelude's compile names ${dir}: ${command}")
      endif()
    endforeach()
  endforeach()
endforeach()
