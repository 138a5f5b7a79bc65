#pragma once
// The product log: one process-wide append-only file, vorlund.log, shared with
// the product's other processes. Safe to call from any thread; never fails
// towards the caller and keeps the caller's errno.

#include <cstddef>

enum LogLevel {
    LOG_LEVEL_FATAL = 0,   // "F ": errors and notable events, never gated
    LOG_LEVEL_WARNING = 1, // "W "
    LOG_LEVEL_INFO = 2,    // "I "
    LOG_LEVEL_DEBUG = 3,   // "D "
    LOG_LEVEL_TRACE = 4    // "T "
};

// Threshold for levels 1 to 3: call sites test it before preparing arguments
// (see LOG_IF). Nothing in the program changes it; tests may.
extern int LogVerbosity;

// Component names the call sites pass.
#define LOG_COMPONENT_UPDATER "vld_up2date_ctl"
#define LOG_COMPONENT_PROXY "ProxyInfo"
#define LOG_COMPONENT_XML "VldXmlModel"
#define LOG_COMPONENT_LOCALE "VldLocale"
#define LOG_COMPONENT_UTILS "cmn_utils"
#define LOG_COMPONENT_AUTH "CAuth"
#define LOG_COMPONENT_HOST "HostUtils"

void LogMessage(const char *prefix, const char *component, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Appends bytes as they stand. Returns non-zero on success, -1 when no log
// file could be opened.
long LogWriteRaw(const char *bytes, size_t length);

// Moves the log to directory/fileName (fileName empty or null: vorlund.log).
// The next line compares the new path with the open file and re-opens there;
// when that fails the log falls back to the user's folder as on first use.
void LogSetLocation(const char *directory, const char *fileName);
// Path of the log file in use (empty before the first line).
const char *LogCurrentPath();

// Gated logging: arguments are evaluated only when the line will be written.
#define LOG_IF(level, component, ...)                                         \
    do {                                                                      \
        if ((level) == LOG_LEVEL_FATAL || LogVerbosity >= (level))            \
            LogMessage("", component, level, __VA_ARGS__);                    \
    } while (0)

#ifndef LOG_ASSERT_COMPONENT
#define LOG_ASSERT_COMPONENT LOG_COMPONENT_UPDATER
#endif

// The qualified name ("CBaseNode::saveToFile") taken out of a
// __PRETTY_FUNCTION__ text, which also carries the return type, the
// parameters, qualifiers and template arguments. Written into buffer (cut to
// size - 1 bytes), which is returned; a form it cannot take apart (a lambda)
// is copied whole.
const char *LogQualifiedFunctionName(const char *prettyFunction, char *buffer, size_t size);

// Logs a failed condition and carries on.
#define LOG_ASSERT(cond)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            char logAssertFunction_[512];                                     \
            LogMessage("", LOG_ASSERT_COMPONENT, LOG_LEVEL_FATAL,             \
                       "ASSERT( %s ) occured in %s:%d [%s]", #cond, __FILE__, \
                       __LINE__,                                              \
                       LogQualifiedFunctionName(__PRETTY_FUNCTION__,          \
                                                logAssertFunction_,           \
                                                sizeof logAssertFunction_));  \
        }                                                                     \
    } while (0)
