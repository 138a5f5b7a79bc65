/*
 * Checks the updater's command line and prints its usage and version. Arguments are decoded as
 * file names, the one after the program path is the action, and options are found by long or short
 * form, the last occurrence counting, with the value being the following argument unless that
 * starts with '-'. validate accepts no action, info and version without checks; otherwise it runs
 * the checks in a fixed order and stops at the first failure, which has already reported its own
 * error.
 */
#include "updater/UpdaterCommandLine.h"

#include "platform/Console.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>

#include <cstdio>

namespace {

// Printed verbatim by printUsage.
const char kUsageText[] =
    "Usage: vld_updater_ctl ACTION [OPTIONS]\n"
    "Supported actions are:\n"
    "  info\n"
    "  version\n"
    "  check -u,--update <home|home_oem|pro|pro_plus|host|console|devkit|viewer|mover|remote>\n"
    "    [-d,--descr <updates-description-file> | -l,--url <url>]\n"
    "    [-i,--update-info]\n"
    "    [-m,--mode <loud|low|muffle|silent>]\n"
    "    [-no,--hide-no-updates-message]\n"
    "    [-ps,--proxy-server <url>]\n"
    "    [-po,--proxy-port <port number>]\n"
    "    [-pu,--proxy-auth-user <user>]\n"
    "    [-pp,--proxy-auth-password <password>]\n"
    "    [-v,--version <version>]\n"
    "  download -u,--update <home|home_oem|pro|pro_plus|host|console|devkit|viewer|mover|remote|file>\n"
    "    [-c,--config <config-file> | [-d,--descr <updates-description-file> | -l,--url <url>]]\n"
    "    [-id,--uuid-list <uuid;uuid>]\n"
    "    [-p,--path <path>]\n"
    "    [-m,--mode <loud|low|muffle|silent>]\n"
    "    [-ps,--proxy-server <url>]\n"
    "    [-po,--proxy-port <port number>]\n"
    "    [-pu,--proxy-auth-user <user>]\n"
    "    [-pc,--proxy-try-count <retries count>]\n"
    "    [-v,--version <version>]\n"
    "    [-f,--file <file-name> -ui]\n"
    "    [-fo,--format-output]\n"
    "    [-lm,--last-modified <RFC-822 date time:\"ddd, dd MMM yyyy HH:mm:ss 'GMT'\", e.g. \"Wed, 29 Jun 2013 14:33:09 GMT\">\n"
    "  install -u,--update <home|home_oem|pro|pro_plus|host|console|devkit|viewer|mover|remote>\n"
    "    [-c,--config <config-file> | [-d,--descr <updates-description-file> | -l,--url <url>]]\n"
    "    [-id,--uuid-list <uuid;uuid>]\n"
    "    [-m,--mode <loud|low|muffle|silent>]\n"
    "    [-v,--version <version>]\n"
    "    [-ud,--update-description]\n"
    "    [-np,--not-check-postinstall]\n";

// This update mode is valid only for download and needs both a source file and a target path.
const char kFileMode[] = "file";

// info and version are accepted in validate before this list is consulted.
const char *const kWorkActions[] = {"check", "download", "install"};
const char *const kUpdateModes[] = {"host", "console", "devkit", "home",     "pro",    "pro_plus",
                                    "viewer", "home_oem", "mover",  "remote", kFileMode};
const char *const kInteractiveModes[] = {"loud", "low", "muffle", "silent"};

// Options that may not be given in both forms at once.
const OptionName *const kSingleFormOptions[] = {&optUpdate, &optDescr, &optUrl, &optPath,
                                                &optConfig, &optMode,  &optUpdateDescription};
// Pairs of options that exclude each other.
const struct {
    const OptionName *first;
    const OptionName *second;
} kExclusivePairs[] = {
    {&optDescr, &optUrl},
    {&optConfig, &optUrl},
    {&optConfig, &optDescr},
    {&optConfig, &optUuidList},
};

// A parsed date is written back with this pattern in the C locale, so names are English and the
// text can be compared exactly.
const char kLastModifiedPattern[] = "ddd, dd MMM yyyy HH:mm:ss 'GMT'";
// Checked only when the weekday is the sole difference from the rewritten date.
const char *const kEnglishDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Exact, case-sensitive comparison against a fixed array; the array size comes from the template.
template <size_t N>
bool IsOneOf(const QString &word, const char *const (&words)[N])
{
    for (const char *candidate : words)
        if (word == QLatin1String(candidate))
            return true;
    return false;
}

bool IsValidUrl(const QString &value, QString &shownForm)
{
    // Validity is QUrl's own tolerant check; the message shows the parsed form, not the text as
    // typed.
    const QUrl url(value, QUrl::TolerantMode);
    shownForm = url.toString();
    return url.isValid();
}

// Paths arrive as bytes in the file-name encoding; decode them as such.
QStringList DecodeArguments(int argc, char **argv)
{
    // The program path is kept as element 0, so indexes match argv.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    return arguments;
}

} // namespace

bool IsValidLastModified(const QString &value)
{
    // A value must parse as an RFC 2822 date and then read exactly as its rewrite; failing that,
    // it still passes when it has ", " at positions 3 and 4, an English weekday abbreviation
    // before it, and everything from position 5 equal to the rewrite, so only the weekday may
    // disagree.
    const QDateTime date = QDateTime::fromString(value, Qt::RFC2822Date);
    if (!date.isValid())
        return false;
    const QString written = QLocale::c().toString(date, QLatin1String(kLastModifiedPattern));
    if (value == written)
        return true;
    // The weekday is redundant in an HTTP date and servers ignore it; the
    // program's own usage example carries one that does not match its date.
    // So only the weekday's form is checked, everything after it exactly.
    const int dateStart = 5; // "ddd, "
    return value.size() > dateStart && value.midRef(3, 2) == QLatin1String(", ")
        && IsOneOf(value.left(3), kEnglishDayNames) && value.midRef(dateStart) == written.midRef(dateStart);
}

UpdaterCommandLine::UpdaterCommandLine(int argc, char **argv)
    : UpdaterCommandLine(DecodeArguments(argc, argv))
{
}

UpdaterCommandLine::UpdaterCommandLine(const QStringList &arguments)
    : m_lstArguments(arguments)
{
    // With only the program path the action stays empty and validate accepts the command line.
    if (m_lstArguments.size() > 1)
        m_qsAction = m_lstArguments.at(1);
}

int UpdaterCommandLine::lastIndexOf(const char *form) const
{
    return m_lstArguments.lastIndexOf(QLatin1String(form));
}

// A match at index 0 is the program path and is ignored; a missing value or one starting with '-',
// as in "-v -m", gives an empty string, so values can never begin with a dash.
QString UpdaterCommandLine::formValue(const char *form) const
{
    const int index = lastIndexOf(form);
    if (index <= 0 || index + 1 >= m_lstArguments.size())
        return QString();
    const QString &next = m_lstArguments.at(index + 1);
    return next.startsWith(QLatin1Char('-')) ? QString() : next;
}

// Presence only; the option may still lack a value.
bool UpdaterCommandLine::has(const OptionName &option) const
{
    return hasForm(option.longForm) || hasForm(option.shortForm);
}

// The long form's value is preferred; an empty one falls back to the short form's.
QString UpdaterCommandLine::value(const OptionName &option) const
{
    const QString longValue = formValue(option.longForm);
    return longValue.isEmpty() ? formValue(option.shortForm) : longValue;
}

// An argument must equal one of the two forms of an entry in kKnownOptions exactly.
bool UpdaterCommandLine::isKnownOption(const QString &argument) const
{
    for (const OptionName *option : kKnownOptions)
        if (argument == QLatin1String(option->longForm) || argument == QLatin1String(option->shortForm))
            return true;
    return false;
}

bool UpdaterCommandLine::validate() const
{
    // The && chain stops at the first failed check, so at most one error is reported and later
    // checks may assume earlier ones passed.
    if (m_qsAction.isEmpty() || m_qsAction == QLatin1String("info") || m_qsAction == QLatin1String("version"))
        return true;
    return checkAction() && checkUnknownArguments() && checkUpdateMode() && checkFileMode()
        && checkInteractiveMode() && checkSimultaneousUsage() && checkPaths() && checkUrls()
        && checkProxyPort() && checkLastModified();
}

bool UpdaterCommandLine::checkAction() const
{
    if (IsOneOf(m_qsAction, kWorkActions))
        return true;
    ReportError("Updater command [%s] is unknown.", qUtf8Printable(m_qsAction));
    return false;
}

bool UpdaterCommandLine::checkUnknownArguments() const
{
    // Element 0 is the program path, never an argument (a login-style argv[0]
    // such as "-name" must not make every command line invalid).
    for (int i = 1; i < m_lstArguments.size(); ++i) {
        const QString &argument = m_lstArguments.at(i);
        // Any argument starting with '-' must be an option name, so a value such as a negative
        // number is rejected here.
        if (argument.startsWith(QLatin1Char('-')) && !isKnownOption(argument)) {
            ReportError("Updater command line argument [%s] is unknown.", qUtf8Printable(argument));
            return false;
        }
    }
    return true;
}

bool UpdaterCommandLine::checkUpdateMode() const
{
    // A missing -u gives an empty mode, which is not in the list, so every work action needs it.
    const QString mode = value(optUpdate);
    if (IsOneOf(mode, kUpdateModes))
        return true;
    ReportError("Update mode [%s] is unknown.", qUtf8Printable(mode));
    return false;
}

bool UpdaterCommandLine::checkFileMode() const
{
    if (value(optUpdate) != QLatin1String(kFileMode))
        return true;
    if (m_qsAction != QLatin1String("download")) {
        ReportError("Illegal command [%s] for update mode [%s].", qUtf8Printable(m_qsAction), kFileMode);
        return false;
    }
    if (value(optFile).isEmpty()) {
        ReportError("Update mode [%s] needs a source file to download it.", kFileMode);
        return false;
    }
    if (value(optPath).isEmpty()) {
        ReportError("Update mode [%s] needs a target path to download the file.", kFileMode);
        return false;
    }
    return true;
}

bool UpdaterCommandLine::checkInteractiveMode() const
{
    // Given without a value, the mode is empty and fails, shown as [].
    if (!has(optMode))
        return true;
    const QString mode = value(optMode);
    if (IsOneOf(mode, kInteractiveModes))
        return true;
    ReportError("Updater interactive mode [%s] is unknown.", qUtf8Printable(mode));
    return false;
}

bool UpdaterCommandLine::checkSimultaneousUsage() const
{
    // Once a conflict is found the remaining tests are skipped; the error names no option.
    bool conflict = false;
    for (const OptionName *option : kSingleFormOptions)
        conflict = conflict || (hasForm(option->longForm) && hasForm(option->shortForm));
    for (const auto &pair : kExclusivePairs)
        conflict = conflict || (has(*pair.first) && has(*pair.second));
    if (!conflict)
        return true;
    ReportError("Simultaneous usage of command line arguments is incorrect.");
    return false;
}

bool UpdaterCommandLine::checkPaths() const
{
    // The -p path may be a file or a directory; the -d path must exist and not be a directory. A
    // missing value checks the empty path, which does not exist.
    if (has(optPath)) {
        const QString path = value(optPath);
        if (!QFileInfo::exists(path)) {
            ReportError("Invalid file path: [%s]", qUtf8Printable(path));
            return false;
        }
    }
    if (has(optDescr)) {
        const QString path = value(optDescr);
        const QFileInfo info(path);
        if (!info.exists() || info.isDir()) {
            ReportError("Invalid file path: [%s]", qUtf8Printable(path));
            return false;
        }
    }
    return true;
}

bool UpdaterCommandLine::checkUrls() const
{
    // Only -l and -ps are checked, each when present.
    for (const OptionName *option : {&optUrl, &optProxyServer}) {
        if (!has(*option))
            continue;
        QString shown;
        if (!IsValidUrl(value(*option), shown)) {
            ReportError("Invalid URL: [%s]", qUtf8Printable(shown));
            return false;
        }
    }
    return true;
}

bool UpdaterCommandLine::checkProxyPort() const
{
    if (!has(optProxyPort))
        return true;
    const QString port = value(optProxyPort);
    // toUShort accepts decimal 0 to 65535, including 0; the port is validated before the proxy
    // server requirement.
    bool ok = false;
    port.toUShort(&ok, 10);
    if (!ok) {
        ReportError("Invalid port: [%s]", qUtf8Printable(port));
        return false;
    }
    if (!has(optProxyServer)) {
        ReportError("Proxy port argument without proxy server URL.");
        return false;
    }
    return true;
}

bool UpdaterCommandLine::checkLastModified() const
{
    // An absent option passes without any check.
    if (!has(optLastModified) || IsValidLastModified(value(optLastModified)))
        return true;
    ReportError("Incorrect date-time format: mus be RFC 822 e.g. \"Wed, 02 Jun 2013 14:33:09 GMT\"");
    return false;
}

void UpdaterCommandLine::printUsage()
{
    printf("%s", kUsageText);
}

void UpdaterCommandLine::printVersion()
{
    printf("Version: %s\n", PROGRAM_VERSION);
}
