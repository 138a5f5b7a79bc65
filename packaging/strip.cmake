# CPack pre-build script: strips the ELF files in the staging directory as
# Debian's dh_strip does, also dropping the .comment and .note sections that a
# plain strip (CPACK_STRIP_FILES) leaves. dpkg-shlibdeps runs afterwards.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        execute_process(
            COMMAND "${CPACK_VLD_STRIP}" --remove-section=.comment --remove-section=.note "${file}"
            RESULT_VARIABLE result ERROR_VARIABLE error)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "strip ${file} failed: ${error}")
        endif()
    endif()
endforeach()
