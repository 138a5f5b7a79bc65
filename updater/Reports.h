#pragma once
// What the program writes to standard output: report lines ("KEY: value"),
// bare lines and progress text. Standard output carries results only, as
// UTF-8, and every line is flushed at once so that a reading program sees it
// immediately. Write errors (a closed pipe) are ignored.
#include <QString>

// key (with its colon and blank), value, line end; flushed.
void ReportLine(const char *key, const QString &value);
void ReportLine(const char *key, qint64 value);
// text and a line end; flushed.
void PrintBareLine(const QString &text);
// text without a line end (dots, " Finished"); flushed.
void PrintProgressText(const QString &text);

// Display text of an update status, through the installed translation.
QString StatusText(int status);

// "[BEGIN_UPDATE_DESCRIPTION]", one "UPDATE_DESCRIPTION: " line per line of
// text (empty lines kept), "[END_UPDATE_DESCRIPTION]".
void PrintDescriptionBlock(const QString &text);
