# Fuzzing the XML model with libFuzzer.
#
# -DVLD_FUZZ=ON (clang only, in a tree of its own; scripts/run-fuzz.sh makes
# one): builds the target fuzz_model with the model, network and platform
# libraries (the signature parser) instrumented.
# In the normal build: one test that runs scripts/run-fuzz.sh for a bounded
# time in a tree below this one. Not in the sanitizer build (the fuzz tree
# has its own sanitizers).
if(VLD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "VLD_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    set(VLD_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    foreach(library vld_platform vld_model vld_network)
        target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${VLD_FUZZ_SANITIZERS})
    endforeach()
    add_executable(fuzz_model ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_model.cpp)
    target_compile_options(fuzz_model PRIVATE -fsanitize=fuzzer ${VLD_FUZZ_SANITIZERS})
    target_link_options(fuzz_model PRIVATE -fsanitize=fuzzer ${VLD_FUZZ_SANITIZERS})
    target_link_libraries(fuzz_model PRIVATE vld_model vld_network)
elseif(NOT VLD_SANITIZE)
    add_test(NAME fuzz.model COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/run-fuzz.sh ${CMAKE_BINARY_DIR}/fuzz 60)
    set_tests_properties(fuzz.model PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
endif()
