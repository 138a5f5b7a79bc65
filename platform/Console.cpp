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

// The explicit direction controls reorder what a terminal shows: a name
// could make the rest of its line read as something else.
bool IsDirectionControl(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool BreaksLine(QChar c)
{
    return c.category() == QChar::Other_Control || c.unicode() == 0x2028 || c.unicode() == 0x2029 ||
           IsDirectionControl(c.unicode());
}

// The length of the UTF-8 sequence at text[i] when it is one of the
// characters BreaksLine replaces (other than the single-byte controls), else 0.
size_t ReplacedSequenceAt(const std::string &text, size_t i)
{
    const auto byte = [&text](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0; };
    const unsigned char c = byte(i);
    if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F)
        return 2; // C1 controls, NEL among them
    if (c == 0xD8 && byte(i + 1) == 0x9C)
        return 2; // U+061C
    if (c != 0xE2 || (byte(i + 1) & 0xC0) != 0x80 || (byte(i + 2) & 0xC0) != 0x80)
        return 0;
    const char16_t code = char16_t(0x2000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F));
    return code == 0x2028 || code == 0x2029 || IsDirectionControl(code) ? 3 : 0;
}

// The byte form of OneLine for formatted UTF-8 text, keeping line feeds.
std::string WithoutControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t sequence = ReplacedSequenceAt(text, i);
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            out += kReplacementUtf8;
        } else if (sequence > 0) {
            out += kReplacementUtf8;
            i += sequence - 1;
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
