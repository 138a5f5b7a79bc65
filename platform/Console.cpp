#include "platform/Console.h"

#include "platform/Log.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string FormatText(const char *format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

// One fwrite for text and line feed, so that the line reaches the
// (unbuffered) stderr in one piece.
void WriteErrorLine(std::string text)
{
    text += '\n';
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

} // namespace

void PrintError(const char *format, ...)
{
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    std::string text = FormatText(format, args);
    va_end(args);
    WriteErrorLine(std::move(text));
    errno = savedErrno;
}

void ReportError(const char *format, ...)
{
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    const std::string text = FormatText(format, args);
    va_end(args);
    WriteErrorLine(text);
    LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_FATAL, "%s", text.c_str());
    errno = savedErrno;
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}
