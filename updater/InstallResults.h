#pragma once
// What the install engine hands between its worker and the controller: a
// hotfix to run, as values copied from its record, and how the run ended.
// The worker touches no update record and no field of the controller.
#include <QString>

// The last look at an installer before it runs.
enum class InstallerCheck {
    Ready,
    Changed,
    Unreadable,
    NotOurs,
    MalformedChecksum,
    FolderChangeable,
    ChecksumMissing // a digest is required (trusted keys installed) and the record has none
};

struct HotfixJob {
    QString filePath; // as recorded: made absolute from the working directory
    QString checkSum; // empty: no digest to compare
    bool digestRequired = false; // an empty checkSum refuses the file
};

enum class HotfixEnd {
    Installed,
    InstalledRestartNeeded, // the hotfix ended with 2
    Missing,                // no file at the recorded path
    Refused,                // the file failed the last look (check)
    NotStarted,
    Failed                  // ended with another code, or crashed
};

struct HotfixResult {
    HotfixEnd end = HotfixEnd::Failed;
    QString path;                                // the absolute path looked at
    InstallerCheck check = InstallerCheck::Ready; // why it was refused
};

// The hotfixes of a run so far: they stop at the first failure.
struct HotfixesOutcome {
    bool failed = false;
    bool restartRequired = false;
};
