// The check reports and the report-line primitives shared by every writer of
// standard output.
#include "updater/Reports.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

#include "VorlundObjects/Updates.h"
#include "platform/Console.h"
#include "updater/CUpdater.h"

namespace {

// Flushes after every write, even an empty one, so a progress dot or an unfinished "Downloading …"
// line shows up at once rather than waiting in the buffer.
void WriteStdout(const QByteArray &bytes)
{
    if (!bytes.isEmpty())
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Indexed by the update's status value, which is why the order here matters. QT_TRANSLATE_NOOP
// only marks the strings for translation; they are translated in StatusText.
const char *const kStatusTexts[] = {
    QT_TRANSLATE_NOOP("CUpdater", "Ready To Download"), QT_TRANSLATE_NOOP("CUpdater", "Installed"),
    QT_TRANSLATE_NOOP("CUpdater", "Downloaded"),        QT_TRANSLATE_NOOP("CUpdater", "Canceled Install"),
    QT_TRANSLATE_NOOP("CUpdater", "Canceled Download"),
};
const char kUnknownStatus[] = QT_TRANSLATE_NOOP("CUpdater", "Unknown");

// The widest product name decides the NAME column.
const char kWidestProductName[] = "Vorlund Host";
const int kColumnGap = 3;

// Pads with spaces up to width. Because truncation is off, a longer text is not cut; it pushes the
// columns after it to the right.
QString Field(const QString &text, int width)
{
    return text.leftJustified(width, QLatin1Char(' '), false);
}

} // namespace

void ReportLine(const char *key, const QString &value)
{
    WriteStdout(QByteArray(key) + OneLine(value).toUtf8() + '\n');
}

void ReportLine(const char *key, qint64 value)
{
    WriteStdout(QByteArray(key) + QByteArray::number(value) + '\n');
}

void PrintBareLine(const QString &text)
{
    WriteStdout(OneLine(text).toUtf8() + '\n');
}

void PrintDownloadStart(const QString &updateName, const QString &folder)
{
    // Ends without a newline: progress dots follow on the same line, and PrintProgressFinished
    // closes it.
    WriteStdout(OneLine(QStringLiteral("Downloading %1 update file to %2 .").arg(updateName, folder)).toUtf8());
}

// An update without a name (install -f) keeps the form that callers read.
void PrintInstallStart(const QString &updateName)
{
    WriteStdout(OneLine(QStringLiteral("Installing %1 update .").arg(updateName)).toUtf8());
}

void PrintProgressDot()
{
    WriteStdout(".");
}

void PrintProgressFinished()
{
    WriteStdout(" Finished\n");
}

void PrintLastModified(const QDateTime &date)
{
    // An invalid date prints nothing. The C locale keeps the day and month names in English
    // whatever the user's locale, in the HTTP date form with GMT.
    if (date.isValid())
        ReportLine("Last-Modified: ", QLocale::c().toString(date.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")));
}

QString StatusText(int status)
{
    const int count = int(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]));
    // count is 5 here, so a status of 5, or any negative one, gets "Unknown" instead of reading
    // past the table.
    const char *text = (status >= 0 && status < count) ? kStatusTexts[status] : kUnknownStatus;
    return QCoreApplication::translate("CUpdater", text);
}

void PrintDescriptionBlock(const QString &text)
{
    ReportLine("[BEGIN_UPDATE_DESCRIPTION]", QString());
    // The pattern is static, so it is compiled only once. A CRLF pair counts as a single break,
    // and blank lines are kept, so an empty description still yields one empty UPDATE_DESCRIPTION:
    // line between the markers.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\n\\r\\x{85}\\x{2028}\\x{2029}]"));
    for (const QString &line : text.split(lineBreak, Qt::KeepEmptyParts))
        ReportLine("UPDATE_DESCRIPTION: ", line);
    ReportLine("[END_UPDATE_DESCRIPTION]", QString());
}

// After a check the working configuration holds only what the description
// merge took over, so the listed updates need no status filter here.
void CUpdater::PrintUpdateTable()
{
    const QList<CUpdate *> updates = ListedUpdates(*m_pWorkConfig, m_rules);
    const bool withDescription = m_in.updateDescription;

    if (m_in.updateInfo) {
        for (const CUpdate *update : updates) {
            ReportLine("UUID: ", update->getUuid());
            ReportLine("UPDATE_TYPE: ", qint64(update->getUpdateType()));
            ReportLine("UPDATE_NAME: ", LocalizedText(update->getUpdateName()));
            ReportLine("UPDATE_PROMO_URL: ", LocalizedText(update->getUpdatePromoUrl()));
            ReportLine("FILE_PATH: ", update->getFilePath());
            // The size is printed as the record holds it, with "KB" appended as text.
            ReportLine("FILE_SIZE: ", QString::number(update->getFileSize()) + QLatin1String("KB"));
            ReportLine("UPDATE_STATUS: ", StatusText(update->getStatus()));
            ReportLine("DATE_TIME: ", update->getDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
            ReportLine("LOCALE_NAME: ", update->getLocaleName());
            ReportLine("DISTRIBUTOR_NAME: ", update->getDistributorName());
            ReportLine("OS_TYPE: ", update->getOsType());
            ReportLine("HOTFIX_SN: ", qint64(update->getHotfixSN()));
            ReportLine("CHECKSUM: ", update->getCheckSum());
            // A blank line ends each update's key block, ahead of its optional description.
            PrintBareLine(QString());
            if (withDescription)
                PrintDescriptionBlock(LocalizedText(update->getUpdateDescription()));
        }
        return;
    }

    // The UUID column is as wide as the current product's key plus the gap: a 30-character key
    // gives 33. A longer key is not cut, so it shifts the STATUS column on its row.
    const int uuidWidth = m_in.currentUuid.length() + kColumnGap;
    const int statusWidth = StatusText(StatusReadyToDownload).length() + kColumnGap;
    // sizeof counts the terminating null, hence the -1: the 12 characters of "Vorlund Host" plus
    // the gap give 15.
    const int nameWidth = int(sizeof(kWidestProductName) - 1) + kColumnGap;
    PrintBareLine(Field(QStringLiteral("UUID"), uuidWidth) + Field(QStringLiteral("STATUS"), statusWidth) +
                  Field(QStringLiteral("NAME"), nameWidth));
    for (const CUpdate *update : updates) {
        PrintBareLine(Field(update->getUuid(), uuidWidth) + Field(StatusText(update->getStatus()), statusWidth) +
                      Field(LocalizedText(update->getUpdateName()), nameWidth));
        if (withDescription)
            PrintDescriptionBlock(LocalizedText(update->getUpdateDescription()));
    }
}

void CUpdater::PrintFilePaths()
{
    // With formatted output each path carries the "FILE_PATH: " key; without it, the bare path is
    // printed.
    const bool formatted = m_in.formatOutput;
    const bool withDescription = m_in.updateDescription;
    for (const CUpdate *update : ListedUpdates(*m_pWorkConfig, m_rules)) {
        if (formatted)
            ReportLine("FILE_PATH: ", update->getFilePath());
        else
            PrintBareLine(update->getFilePath());
        if (withDescription)
            PrintDescriptionBlock(LocalizedText(update->getUpdateDescription()));
    }
}
