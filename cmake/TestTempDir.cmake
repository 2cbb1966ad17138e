# One temporary folder per test run: every test of the suite gets VN_TEST_TMPDIR as its
# TMPDIR, so whatever a test puts under $TMPDIR lands there. A fixture test empties the
# folder before the first test; another one, after the last test, fails when anything is left
# in it (a test must remove what it made) and otherwise removes the folder. With ctest -j the
# fixtures still run first and last; under an emulator only the tests run emulated.
#
# This file is both halves: included by the project it registers the fixtures; run as a
# script by them (cmake -DDIR=<folder> -DSTEP=prepare|check -P TestTempDir.cmake) it does the
# step. prepare: DIR exists and is empty. check: fails, naming what is there, when DIR is not
# empty (the folder stays for a look; the next prepare empties it); otherwise removes DIR.
if(CMAKE_SCRIPT_MODE_FILE)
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
  return()
endif()

set(VN_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
set(vn_tmpdir_script ${CMAKE_CURRENT_LIST_FILE})
add_test(NAME tmpdir.prepare
         COMMAND ${CMAKE_COMMAND} -DDIR=${VN_TEST_TMPDIR} -DSTEP=prepare -P ${vn_tmpdir_script})
add_test(NAME tmpdir.nothing-left
         COMMAND ${CMAKE_COMMAND} -DDIR=${VN_TEST_TMPDIR} -DSTEP=check -P ${vn_tmpdir_script})
set_tests_properties(tmpdir.prepare PROPERTIES FIXTURES_SETUP vn_tmpdir LABELS tmpdir)
set_tests_properties(tmpdir.nothing-left PROPERTIES FIXTURES_CLEANUP vn_tmpdir LABELS tmpdir)

# vn_uses_test_tmpdir(<test>...): the tests run with TMPDIR set to the run's folder, after the
# folder is prepared and before it is checked.
function(vn_uses_test_tmpdir)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED vn_tmpdir)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
               "TMPDIR=set:${VN_TEST_TMPDIR}")
endfunction()
# The same as properties, for gtest_discover_tests(... PROPERTIES ...).
set(VN_TEST_TMPDIR_PROPERTIES FIXTURES_REQUIRED vn_tmpdir
    ENVIRONMENT_MODIFICATION "TMPDIR=set:${VN_TEST_TMPDIR}")
