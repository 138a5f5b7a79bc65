#pragma once
// Where the product lives and how it speaks.
#include <QLocale>
#include <QString>
#include <QStringList>

// The vendor's hosts, chosen once here.
#define VLD_VENDOR_UPDATE_HOST "updates.vorlund.example"
#define VLD_VENDOR_WEB_HOST "www.vorlund.example"
#define VLD_VENDOR_DOMAIN "vorlund.example"

// The user interface language of the session: the first of LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG as Qt read them at start-up. False (locale
// untouched) when none names a language.
bool GetSystemUiLocale(QLocale &locale);
void SetDefaultLocale(const QStringList &candidates);
QString FindTranslationsDir(const QString &baseDir);
QString ReplaceLocaleMacro(const QString &text, const QLocale &locale);
// VORLUND_CONFIG_DIR, else /var/lib/Vorlund.
QString GetConfigDir();
// The folder of the public keys that updates descriptions must be signed
// with: VORLUND_TRUSTED_KEYS_DIR, else /etc/vorlund/trusted-keys.
QString GetTrustedKeysDir();
// InstallLocation of the system-scope settings (organization "Vorlund",
// application named by registryKey's last component, e.g. "Vorlund Home").
QString GetProductInstallDir(const QString &registryKey);
QString GetProductResourcesDir();
QString GetDefaultUpdateUrl(unsigned code);

// The pure steps behind GetSystemUiLocale and SetDefaultLocale, for callers
// that hold a language name rather than the session's.
// A user interface language name ("de-AT", "zh_HK") as the locale the product
// uses for it; false for "C" and names without a language.
bool UiLocaleFromLanguageName(const QString &uiLanguage, QLocale &locale);
// The first candidate in a translated language (see SetDefaultLocale), else
// English.
QLocale ChooseDefaultLocale(const QStringList &candidates);
// The candidates SetDefaultLocale walks when given none: the system locale's
// name when there is one, then "en_US" and "en".
QStringList DefaultLocaleCandidates(const QString *systemUiLocaleName);
// First entry of QLocale::system().uiLanguages(), or empty.
QString SystemUiLanguageName();
