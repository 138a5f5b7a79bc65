# The include rules between the layers (tests/tools/check_layers.py).
add_test(NAME layers COMMAND ${VLD_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/check_layers.py ${CMAKE_SOURCE_DIR})
