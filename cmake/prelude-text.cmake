# Puts a prelude's text in the folder every tree on the machine shares, where it is missing. The
# text is named by its hash, so a header already there is the same text: it is left as it is, since
# a newer time on it would make every other tree build its precompiled header and batches again.
# Trees may write it at once: each writes a copy of its own and renames it into place.
#   cmake -DSTAGED=<the tree's copy> -DHEADER=<shared path> -DTAG=<the tree's tag> -P prelude-text.cmake
if(EXISTS "${HEADER}")
  return()
endif()
get_filename_component(dir "${HEADER}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(COPY_FILE "${STAGED}" "${HEADER}.${TAG}")
file(RENAME "${HEADER}.${TAG}" "${HEADER}")
