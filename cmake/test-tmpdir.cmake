# cmake -DDIR=<folder> -DSTEP=prepare|check -P test-tmpdir.cmake
# prepare: DIR exists and is empty. check: fails, naming what is there, when DIR is not empty
# (the folder stays for a look; the next prepare empties it); otherwise removes DIR.
if(STEP STREQUAL "prepare")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  return()
endif()
file(GLOB left RELATIVE ${DIR} LIST_DIRECTORIES true ${DIR}/* ${DIR}/.*)
list(REMOVE_ITEM left . ..)
list(LENGTH left count)
if(count GREATER 0)
  list(SORT left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "the tests left ${count} entries in their temporary folder ${DIR}:\n"
                      "  ${names}")
endif()
file(REMOVE_RECURSE ${DIR})
