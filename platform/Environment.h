#pragma once
// Where the product lives and how it speaks.
#include <QLocale>
#include <QString>
#include <QStringList>

// The vendor's hosts, chosen once here.
#define VLD_VENDOR_UPDATE_HOST "updates.vorlund.example"
#define VLD_VENDOR_WEB_HOST "www.vorlund.example"
#define VLD_VENDOR_DOMAIN "vorlund.example"

bool GetSystemUiLocale(QLocale &locale);
void SetDefaultLocale(const QStringList &candidates);
QString FindTranslationsDir(const QString &baseDir);
QString ReplaceLocaleMacro(const QString &text, const QLocale &locale);
// VORLUND_CONFIG_DIR, else /var/lib/Vorlund.
QString GetConfigDir();
// InstallLocation of the system-scope settings (organization "Vorlund",
// application named by registryKey's last component, e.g. "Vorlund Home").
QString GetProductInstallDir(const QString &registryKey);
QString GetProductResourcesDir();
QString GetDefaultUpdateUrl(unsigned code);
