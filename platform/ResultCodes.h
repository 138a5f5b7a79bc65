#pragma once
// Result codes shared by the whole program: 0 is success, failures have the
// high bit set. Stable values; never renumber.
#include <cstdint>

typedef int32_t VldResult;

constexpr VldResult RC_OK = 0;
constexpr VldResult RC_ACCESS_DENIED = static_cast<VldResult>(0x80000005u);
constexpr VldResult RC_FILE_NOT_FOUND = static_cast<VldResult>(0x80000010u);
constexpr VldResult RC_XML_PARSE_ERROR = static_cast<VldResult>(0x80000036u);
constexpr VldResult RC_INVALID_DIRECTORY = static_cast<VldResult>(0x80000324u);
constexpr VldResult RC_FILE_WRITE_ERROR = static_cast<VldResult>(0x80000424u);
constexpr VldResult RC_NOT_ENOUGH_DISK_SPACE = static_cast<VldResult>(0x80000453u);
constexpr VldResult RC_FREE_SPACE_UNKNOWN = static_cast<VldResult>(0x80000556u);
constexpr VldResult RC_ELEVATION_FAILED = static_cast<VldResult>(0x80017002u);
constexpr VldResult RC_INVALID_COMMAND_LINE = static_cast<VldResult>(0x80000003u);
