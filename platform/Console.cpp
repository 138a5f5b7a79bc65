#include "platform/Console.h"

#include "platform/Log.h"

#include <QtGlobal>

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

const QChar kReplacement(0xFFFD);
const char kReplacementUtf8[] = "\xEF\xBF\xBD";

bool BreaksLine(QChar c)
{
    return c.category() == QChar::Other_Control || c.unicode() == 0x2028 || c.unicode() == 0x2029;
}

// The byte form of OneLine for formatted UTF-8 text, keeping line feeds.
// C1 controls (U+0080..U+009F, NEL among them) are C2 80..C2 9F; U+2028
// and U+2029 are E2 80 A8 and E2 80 A9.
std::string WithoutControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned char third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            out += kReplacementUtf8;
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += kReplacementUtf8;
            ++i;
        } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            out += kReplacementUtf8;
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One fwrite for text and line feed, so that the line reaches the
// (unbuffered) stderr in one piece.
void WriteErrorLine(std::string text)
{
    text = WithoutControls(text);
    text += '\n';
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

} // namespace

QString OneLine(const QString &text)
{
    QString line = text;
    for (QChar &c : line)
        if (BreaksLine(c))
            c = kReplacement;
    return line;
}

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
    LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_FATAL, "%s", WithoutControls(text).c_str());
    errno = savedErrno;
}

namespace {

int LogLevelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        return LOG_LEVEL_DEBUG;
    case QtWarningMsg:
        return LOG_LEVEL_WARNING;
    default:
        return LOG_LEVEL_FATAL;
    }
}

void QtMessageToLog(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const int level = LogLevelOf(type);
    LOG_IF(level, "Qt", "%s", OneLine(message).toUtf8().constData());
}

} // namespace

void RouteQtMessagesToLog()
{
    qInstallMessageHandler(QtMessageToLog);
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}
