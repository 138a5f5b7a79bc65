# The Debian package: built from this tree with CPack, unpacked and checked
# (files, Depends, maintainer scripts, the unpacked program, lintian), and the
# manual page rendered with warnings on. Only in the normal build: the
# sanitizer build's program is not what gets shipped.
if(NOT VLD_SANITIZE)
    add_test(NAME packaging.package_check
        COMMAND ${VLD_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/package_check.py
                ${CMAKE_BINARY_DIR})
    set_tests_properties(packaging.package_check PROPERTIES
        ENVIRONMENT "VLD_BIN=$<TARGET_FILE:vld_updater_ctl>;VLD_SOURCE_DIR=${CMAKE_SOURCE_DIR};VLD_BINARY_DIR=${CMAKE_BINARY_DIR}"
        TIMEOUT 900)
endif()
