#pragma once
// The command line of vld_updater_ctl: the action word, the known options with
// their long and short forms, option lookup, validation, usage and version.
// Nothing else in the program parses arguments; every part asks has()/value().
#include <QString>
#include <QStringList>

#include <cstddef>

#define PROGRAM_VERSION "12.2.1-41615"

// One option as it may appear on the command line: "--update" or "-u".
struct OptionName {
    const char *longForm;
    const char *shortForm;
};

// The known options. Constant-initialised, so they exist before main() runs.
inline constexpr OptionName optDebug{"--debug", "-db"};
inline constexpr OptionName optUpdate{"--update", "-u"};
inline constexpr OptionName optDescr{"--descr", "-d"};
inline constexpr OptionName optUrl{"--url", "-l"};
inline constexpr OptionName optPath{"--path", "-p"};
inline constexpr OptionName optConfig{"--config", "-c"};
inline constexpr OptionName optMode{"--mode", "-m"};
inline constexpr OptionName optUuidList{"--uuid-list", "-id"};
inline constexpr OptionName optJustInstall{"--just-install", "-j"};
inline constexpr OptionName optHideNoUpdatesMessage{"--hide-no-updates-message", "-no"};
inline constexpr OptionName optUpdateDuringInstallation{"--update-during-installation", "-ui"};
inline constexpr OptionName optBackgroundDownload{"--background-download", "-bd"};
inline constexpr OptionName optForkOfUpdater{"--fork-of-updater", "-fu"};
inline constexpr OptionName optStartedByGui{"--started-by-gui", "-sg"};
inline constexpr OptionName optUpdateInfo{"--update-info", "-i"};
inline constexpr OptionName optProxyServer{"--proxy-server", "-ps"};
inline constexpr OptionName optProxyPort{"--proxy-port", "-po"};
inline constexpr OptionName optProxyAuthUser{"--proxy-auth-user", "-pu"};
inline constexpr OptionName optProxyTryCount{"--proxy-try-count", "-pc"};
inline constexpr OptionName optFile{"--file", "-f"};
inline constexpr OptionName optVersion{"--version", "-v"};
inline constexpr OptionName optFormatOutput{"--format-output", "-fo"};
inline constexpr OptionName optUpdateDescription{"--update-description", "-ud"};
inline constexpr OptionName optLastModified{"--last-modified", "-lm"};
inline constexpr OptionName optNotCheckPostinstall{"--not-check-postinstall", "-np"};
inline constexpr OptionName optPackage{"--package", "-pkg"};

// Every known option, in the order the unknown-argument check compares them.
inline constexpr const OptionName *kKnownOptions[] = {
    &optDebug,         &optUpdate,        &optDescr,
    &optUrl,           &optPath,          &optConfig,
    &optMode,          &optUuidList,      &optJustInstall,
    &optHideNoUpdatesMessage, &optUpdateDuringInstallation,
    &optBackgroundDownload,   &optForkOfUpdater,
    &optStartedByGui,  &optUpdateInfo,    &optProxyServer,
    &optProxyPort,     &optProxyAuthUser, &optProxyTryCount,
    &optFile,          &optVersion,       &optFormatOutput,
    &optUpdateDescription,    &optLastModified,
    &optNotCheckPostinstall,  &optPackage,
};
inline constexpr size_t kKnownOptionCount = sizeof(kKnownOptions) / sizeof(kKnownOptions[0]);

class UpdaterCommandLine {
public:
    // argv as the process got it; element 0 is the program path. Elements are
    // decoded as file names (QFile::decodeName).
    UpdaterCommandLine(int argc, char **argv);
    explicit UpdaterCommandLine(const QStringList &arguments);

    // argv[1], empty when there is none.
    const QString &action() const { return m_qsAction; }
    // The whole argument vector, element 0 included.
    const QStringList &arguments() const { return m_lstArguments; }

    // Either form occurs after element 0 (exact, case-sensitive).
    bool has(const OptionName &option) const;
    // The long form's value, or the short form's when that is empty. A form's
    // value is the element after its last occurrence unless that element
    // starts with "-"; so a value never starts with "-".
    QString value(const OptionName &option) const;

    // Runs the checks in their fixed order. The first failure is reported
    // (stderr and log) and gives false.
    bool validate() const;

    static void printUsage();
    static void printVersion();

private:
    int lastIndexOf(const char *form) const;
    bool hasForm(const char *form) const { return lastIndexOf(form) > 0; }
    QString formValue(const char *form) const;
    bool isKnownOption(const QString &argument) const;

    bool checkAction() const;
    bool checkUnknownArguments() const;
    bool checkUpdateMode() const;
    bool checkFileMode() const;
    bool checkInteractiveMode() const;
    bool checkSimultaneousUsage() const;
    bool checkPaths() const;
    bool checkUrls() const;
    bool checkProxyPort() const;
    bool checkLastModified() const;

    QString m_qsAction;
    QStringList m_lstArguments;
};

// The -lm form: an RFC 2822 date written exactly as the program writes such
// dates ("ddd, dd MMM yyyy HH:mm:ss 'GMT'", English names).
bool IsValidLastModified(const QString &value);
