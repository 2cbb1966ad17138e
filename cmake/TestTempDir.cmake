# One temporary folder per test run: every test of the suite gets VN_TEST_TMPDIR as its
# TMPDIR, so whatever a test puts under $TMPDIR lands there. A fixture test empties the
# folder before the first test; another one, after the last test, fails when anything is left
# in it (a test must remove what it made) and otherwise removes the folder. With ctest -j the
# fixtures still run first and last; under an emulator only the tests run emulated.
set(VN_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
set(vn_tmpdir_script ${CMAKE_CURRENT_LIST_DIR}/test-tmpdir.cmake)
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
