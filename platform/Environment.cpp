// Where the product lives and how it speaks, on Linux: the user interface
// language comes from the locale environment (through QLocale::system()), the
// product's install record from a system-scope settings file, the
// configuration directory from /var/lib.
#include "platform/Environment.h"

#include "platform/Log.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <cerrno>

namespace {

const char kLocaleMacro[] = "@LOCALE@";
const char kInstallLocationValue[] = "InstallLocation";
const char kHomeProductKey[] = "SOFTWARE\\Vorlund\\Vorlund Home";
const char kConfigDirVariable[] = "VORLUND_CONFIG_DIR";
const char kTrustedKeysDirVariable[] = "VORLUND_TRUSTED_KEYS_DIR";
// Keys are settings an administrator installs, so they live under /etc and
// not in the configuration directory, which the program itself writes.
const char kTrustedKeysDir[] = "/etc/vorlund/trusted-keys";
// The machine-wide data folder; the product keeps its configuration below it.
const char kCommonDataDir[] = "/var/lib";

// Languages the product ships translations for. Only membership matters.
const QLocale::Language kSupportedLanguages[] = {
    QLocale::Russian, QLocale::French,   QLocale::English, QLocale::Chinese,
    QLocale::Portuguese, QLocale::German, QLocale::Korean,  QLocale::Italian,
    QLocale::Polish,  QLocale::Czech,    QLocale::Japanese, QLocale::Spanish,
};

bool IsSupportedLanguage(QLocale::Language language)
{
    for (QLocale::Language supported : kSupportedLanguages)
        if (supported == language)
            return true;
    return false;
}

// The locale a candidate name stands for, or false when the candidate is
// skipped. Chinese keeps its country (simplified and traditional differ),
// Portuguese is translated for Brazil only, every other language uses its
// one translation whatever the country.
bool LocaleForCandidate(const QString &name, QLocale &chosen)
{
    const QLocale candidate(name);
    const QLocale::Language language = candidate.language();
    if (!IsSupportedLanguage(language))
        return false;
    if (language == QLocale::Chinese) {
        chosen = candidate;
        return true;
    }
    if (language == QLocale::Portuguese) {
        if (candidate.country() != QLocale::Brazil)
            return false;
        chosen = candidate;
        return true;
    }
    chosen = QLocale(language);
    return true;
}

QString LastKeyComponent(const QString &registryKey)
{
    QString key = registryKey;
    key.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return key.section(QLatin1Char('\\'), -1, -1, QString::SectionSkipEmpty);
}

// Size in bytes of a settings value that is not a plain string, for the
// "Bad type" line: raw bytes as they are, lists as a NUL-separated block of
// UTF-16 text, anything else as serialized.
unsigned ValueByteSize(const QVariant &value)
{
    if (value.userType() == QMetaType::QByteArray)
        return static_cast<unsigned>(value.toByteArray().size());
    if (value.userType() == QMetaType::QStringList) {
        unsigned size = 2;
        for (const QString &item : value.toStringList())
            size += static_cast<unsigned>(item.size() + 1) * 2;
        return size;
    }
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return static_cast<unsigned>(bytes.size());
}

} // namespace

bool UiLocaleFromLanguageName(const QString &uiLanguage, QLocale &locale)
{
    const QLocale named(uiLanguage);
    // "C"/"POSIX" and unknown names carry no language a user chose.
    if (uiLanguage.isEmpty() || named.language() == QLocale::C
        || named.language() == QLocale::AnyLanguage)
        return false;
    // Hong Kong reads the Taiwan translation (traditional characters).
    if (named.language() == QLocale::Chinese && named.country() == QLocale::HongKong)
        locale = QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan);
    else
        locale = named;
    return true;
}

QLocale ChooseDefaultLocale(const QStringList &candidates)
{
    QLocale chosen;
    for (const QString &name : candidates)
        if (LocaleForCandidate(name, chosen))
            return chosen;
    return QLocale(QLocale::English);
}

QStringList DefaultLocaleCandidates(const QString *systemUiLocaleName)
{
    QStringList candidates;
    if (systemUiLocaleName)
        candidates << *systemUiLocaleName;
    candidates << QStringLiteral("en_US") << QStringLiteral("en");
    return candidates;
}

QString SystemUiLanguageName()
{
    const QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? QString() : languages.first();
}

bool GetSystemUiLocale(QLocale &locale)
{
    QLocale found;
    if (!UiLocaleFromLanguageName(SystemUiLanguageName(), found)) {
        // No language in LANGUAGE, LC_ALL, LC_MESSAGES or LANG (or "C").
        LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_LOCALE,
               "Failed to retrieve information about the system locale, 0x%x", ENODATA);
        return false;
    }
    locale = found;
    LogMessage("", LOG_COMPONENT_LOCALE, LOG_LEVEL_FATAL,
               "Windows user interface locale is '%s'", qUtf8Printable(locale.name()));
    return true;
}

void SetDefaultLocale(const QStringList &candidates)
{
    QStringList names = candidates;
    if (names.isEmpty()) {
        QLocale system;
        if (GetSystemUiLocale(system)) {
            const QString systemName = system.name();
            names = DefaultLocaleCandidates(&systemName);
        } else {
            names = DefaultLocaleCandidates(nullptr);
        }
    }
    QLocale::setDefault(ChooseDefaultLocale(names));
}

QString FindTranslationsDir(const QString &baseDir)
{
    const QDir base(baseDir.isEmpty() ? GetProductResourcesDir() : baseDir);
    if (!base.exists())
        return QString();
    const QString fullName = QLocale().name();
    for (const QString &entry : {fullName, fullName.left(2)})
        if (!entry.isEmpty() && base.exists(entry))
            return QFileInfo(base, entry).absoluteFilePath();
    return QString();
}

QString ReplaceLocaleMacro(const QString &text, const QLocale &locale)
{
    const QLatin1String macro(kLocaleMacro);
    if (!text.contains(macro, Qt::CaseSensitive))
        return text;
    QString result = text;
    return result.replace(macro, locale.name(), Qt::CaseSensitive);
}

QString GetConfigDir()
{
    const QString fromEnvironment = qEnvironmentVariable(kConfigDirVariable);
    if (!fromEnvironment.isEmpty()) {
        LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL,
                   "ZDS_DISPATCHER_CONFIG_DIR_ENV: was set from enviroment: '%s'",
                   qUtf8Printable(fromEnvironment));
        return fromEnvironment;
    }
    return QStringLiteral("%1/Vorlund").arg(QLatin1String(kCommonDataDir));
}

QString GetTrustedKeysDir()
{
    const QString fromEnvironment = qEnvironmentVariable(kTrustedKeysDirVariable);
    if (fromEnvironment.isEmpty())
        return QLatin1String(kTrustedKeysDir);
    // Which keys are trusted is worth a line in every log that has one.
    LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL, "%s is set: trusted keys are read from '%s'",
               kTrustedKeysDirVariable, qUtf8Printable(fromEnvironment));
    return fromEnvironment;
}

QString GetProductInstallDir(const QString &registryKey)
{
    const QByteArray key = registryKey.toUtf8();
    const QString application = LastKeyComponent(registryKey);
    if (application.isEmpty()) {
        LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL,
                   "Failed to get product install dir, RegOpenKeyExA() err %i, key=\"%s\"",
                   EINVAL, key.constData());
        return QString();
    }

    QSettings settings(QSettings::SystemScope, QStringLiteral("Vorlund"), application);
    // Only this product's own file counts, not an organization-wide one.
    settings.setFallbacksEnabled(false);
    // Packagers write this file by hand, in UTF-8 like every file under /etc.
    settings.setIniCodec("UTF-8");

    const QFileInfo file(settings.fileName());
    if (!file.exists()) {
        LOG_IF(LOG_LEVEL_INFO, LOG_COMPONENT_UTILS,
               "Product not installed, RegOpenKeyExA() err %i, key=\"%s\"", ENOENT,
               key.constData());
        return QString();
    }
    if (!file.isReadable() || settings.status() != QSettings::NoError) {
        const int error = settings.status() == QSettings::FormatError ? EINVAL : EACCES;
        LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL,
                   "Failed to get product install dir, RegOpenKeyExA() err %i, key=\"%s\"",
                   error, key.constData());
        return QString();
    }

    const QVariant value = settings.value(QLatin1String(kInstallLocationValue));
    if (!value.isValid()) {
        LOG_IF(LOG_LEVEL_INFO, LOG_COMPONENT_UTILS,
               "Product not installed, RegQueryValueExW() err %i, key=\"%s\"", ENOENT,
               key.constData());
        return QString();
    }
    if (value.userType() != QMetaType::QString) {
        LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL,
                   "Bad type of \"%s\" value, type=%u, valSz=%u", kInstallLocationValue,
                   static_cast<unsigned>(value.userType()), ValueByteSize(value));
        return QString();
    }
    // A stored NUL ends the text, as it would for any C reader of the record.
    const QString text = value.toString();
    const int nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

QString GetProductResourcesDir()
{
    return GetProductInstallDir(QLatin1String(kHomeProductKey)) + QStringLiteral("/Resources");
}

QString GetDefaultUpdateUrl(unsigned code)
{
    struct UpdateUrl {
        unsigned code;
        const char *path; // nullptr: no address for this code
    };
    static const UpdateUrl kUpdateUrls[] = {
        {0, "/host/v12/vorlund/vorlund_updates.xml"},
        {1, "/home/v12/vorlund/vorlund_updates.xml"},
        {2, "/pro/v12/vorlund/vorlund_updates.xml"},
        {3, "/viewer/v12/vorlund/vorlund_updates.xml"},
        {4, nullptr},
        {5, "/homewl/v12/vorlund/vorlund_updates.xml"},
        {6, "/hmobile/v12/vorlund/vorlund_updates.xml"},
        {65535, nullptr},
    };

    QString url;
    for (const UpdateUrl &entry : kUpdateUrls) {
        if (entry.code != code)
            continue;
        url = entry.path ? QStringLiteral("http://" VLD_VENDOR_UPDATE_HOST) + QLatin1String(entry.path)
                         : QStringLiteral("Unknown");
        break;
    }
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UTILS, "Updater url = %s", qUtf8Printable(url));
    return url;
}
