#pragma once
// Messages for the user: one line on standard error, never on standard
// output (which carries only report lines for the calling program).

// vfprintf onto stderr, then "\n". Never prefixes anything.
void PrintError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// PrintError and the same text as a level-0 line of the updater component:
// the usual way a failure is told to the user.
void ReportError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes to a closed pipe (a reader of standard output that went away) fail
// with EPIPE instead of ending the process: the run goes on with its own exit
// code. Safe to call more than once.
void IgnoreBrokenPipe();
