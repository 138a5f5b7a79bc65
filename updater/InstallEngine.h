#pragma once
// The install engine's work that needs no controller: running the queued
// installers one after the other, one hotfix (on a worker thread), and the
// last look at an installer before it runs. Each records its outcome in the
// update records it is given, or returns it as a value.
#include <QList>
#include <QString>

#include "updater/ExitCode.h"
#include "updater/InstallResults.h"

class CUpdate;

struct InstallOptions {
    bool keepInstallers = false; // -np: installed files stay
    bool showDots = false;       // a dot every 2 seconds beside an installer
    bool digestRequired = false; // a record without a checksum is not run
};

// Runs the installers of queue in order; every record gets its new status.
// Success only when every update was installed, else the code of the last
// failure met.
ExitCode RunInstallers(const QList<CUpdate *> &queue, const InstallOptions &options);

HotfixResult RunHotfix(const HotfixJob &job);

// The message for an installer that the last look refused.
void ReportRefusedInstaller(const QString &checkSum, InstallerCheck check, const QString &path);

// Parts two to five of an update key ("host.12.2.2.41700.en_US..." gives
// "12.2.2.41700"); empty with fewer than five parts.
QString VersionFromUuid(const QString &uuid);
