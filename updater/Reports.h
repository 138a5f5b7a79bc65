#pragma once
// What the program writes to standard output: report lines ("KEY: value"),
// bare lines and progress text. Standard output carries results only, as
// UTF-8, and every line is flushed at once so that a reading program sees it
// immediately. Write errors (a closed pipe) are ignored. Every text passes
// OneLine (platform/Console.h) here: a value from a description or an
// address can never end its line and forge the next one.
#include <QDateTime>
#include <QString>

// key (with its colon and blank), value, line end; flushed.
void ReportLine(const char *key, const QString &value);
void ReportLine(const char *key, qint64 value);
// text and a line end; flushed.
void PrintBareLine(const QString &text);
// A progress line, flushed piece by piece: its start, a dot at a time, and
// " Finished" with the line end.
void PrintDownloadStart(const QString &updateName, const QString &folder);
void PrintInstallStart(const QString &updateName);
void PrintProgressDot();
void PrintProgressFinished();
// "Last-Modified: " and the date as HTTP writes it, when date is valid. Of a
// file or a description once it is accepted: a caller may send the date back
// with --last-modified, and one taken from a refused answer could make the
// real service say "not modified" for good.
void PrintLastModified(const QDateTime &date);

// Display text of an update status, through the installed translation.
QString StatusText(int status);

// "[BEGIN_UPDATE_DESCRIPTION]", one "UPDATE_DESCRIPTION: " line per line of
// text (empty lines kept; CR LF, CR, LF, NEL, U+2028 and U+2029 each end a
// line), "[END_UPDATE_DESCRIPTION]".
void PrintDescriptionBlock(const QString &text);
