#pragma once
// The program's exit codes: the one vocabulary of how a run ended.
//
// Never renumber: the product's front end, its installer and administrators'
// scripts read these numbers. A new outcome gets a new number.
enum class ExitCode : int {
    Success = 0,
    // Nothing could be selected or prepared (also: the hand-over of an
    // install, a failed rename, a free-space query that failed).
    Failed = 1,
    // The command line was refused (0x80000003; the exit status keeps its
    // low byte).
    InvalidCommandLine = 3,
    NoUpdates = 4,               // "You have the latest version of the Vorlund Software."
    ProxyAuthFailed = 5,
    ConfigReadFailed = 7,        // the updater configuration file could not be read
    DownloadFailed = 8,
    DescriptionUnusable = 9,     // the updates description could not be read, or was refused
    IllegalAction = 11,
    AnotherInstance = 12,        // another updater runs, or downloads the same file
    AccessDenied = 13,           // root needed; the folder or the file to write is not accessible
    PidFileNotWritten = 14,
    BackgroundNotStopped = 15,
    InstallerFailed = 18,
    ChecksumMismatch = 19,       // also: changed after it was downloaded, no digest at all
    UnpackFailed = 20,
    InstallerMissing = 21,       // also: every failure of a hotfix
    HotfixSetRefused = 22,       // two hotfixes with one serial number
    ProxyAutoConfigFailed = 23,
    Incomplete = 24,             // the file was not downloaded completely
    LostConnection = 25,
    RangeNotSatisfiable = 27,    // HTTP 416
    FolderMissing = 28,
    NotEnoughSpace = 29,
    NotModified = 30,            // HTTP 304 to --last-modified
    ConnectionFailed = 31,
};

constexpr int ToInt(ExitCode code)
{
    return static_cast<int>(code);
}
