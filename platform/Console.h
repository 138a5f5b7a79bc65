#pragma once
// Messages for the user: one line on standard error, never on standard
// output (which carries only report lines for the calling program).
#include <QString>

// A value from outside (a description, an address, a server's answer, a
// file name) as one line of text: every line break of any kind (CR, LF, NEL,
// U+2028, U+2029), NUL and every other control character becomes one U+FFFD.
// Such a value can then neither end the line it is printed in, and forge the
// next one for a program that reads us, nor steer a terminal. Every writer of
// standard output applies it; messages apply it to the values they quote.
QString OneLine(const QString &text);

// vfprintf onto stderr, then "\n". Never prefixes anything. Control
// characters in the text other than its line feeds are replaced as OneLine
// does; a message whose text has line feeds of its own (a few have) must pass
// quoted values through OneLine.
void PrintError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// PrintError and the same text as a level-0 line of the updater component:
// the usual way a failure is told to the user.
void ReportError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Qt's own diagnostics (a warning of the network layer, say) go to the log,
// never to standard error or output, which carry only our own lines: debug
// lines at level 3, warnings at 1, critical and fatal ones at 0.
void RouteQtMessagesToLog();

// Writes to a closed pipe (a reader of standard output that went away) fail
// with EPIPE instead of ending the process: the run goes on with its own exit
// code. Safe to call more than once.
void IgnoreBrokenPipe();
