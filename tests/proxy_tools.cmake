# Writes proxy user settings (with protected passwords) for the proxy tests;
# see tests/fixtures/proxy/vld_proxy_settings.cpp.
add_executable(vld_proxy_settings ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/proxy/vld_proxy_settings.cpp)
target_link_libraries(vld_proxy_settings PRIVATE vld_platform Qt5::Core)
