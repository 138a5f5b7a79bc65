// Saving a node to its file: through an exclusive temporary file committed to
// disk and renamed over the file, or in place; never a text the loader would
// refuse.
#define LOG_ASSERT_COMPONENT LOG_COMPONENT_XML
#include "VorlundObjects/CBaseNode.h"

#include <QFile>
#include <QFileInfo>

#include "VorlundObjects/XmlText.h"
#include "platform/FileCommit.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"

VldResult CBaseNode::saveToFile()
{
    return saveToFile(m_qsFileName);
}

VldResult CBaseNode::saveToFile(const QString &fileName)
{
    QFile file(fileName);
    return saveToFile(&file);
}

VldResult CBaseNode::saveToFile(QFile *file, bool, bool)
{
    if (!file) {
        m_qsErrorText = QStringLiteral("Error: saveToFile - File pointer is NULL!");
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        return RC_FILE_WRITE_ERROR;
    }
    if (file->isOpen())
        file->close();
    const QString fileName = file->fileName();

    // A document that the next load would refuse is not committed: the file
    // would stay unloadable for every later run. The old one is kept instead.
    const QByteArray bytes = toString(true, true).toUtf8();
    const qint64 size = bytes.size();
    QString refusal;
    int refusalLine = 0;
    int refusalColumn = 0;
    if (!VldXmlText::Screen(nullptr, &bytes, &refusal, &refusalLine, &refusalColumn)) {
        if (refusalLine > 0)
            refusal += QStringLiteral(", line: %1, column: %2").arg(refusalLine).arg(refusalColumn);
        m_qsErrorText = QStringLiteral("Error: XML file '%1' is not saved, loading the document would fail (%2); "
                                       "the file is left as it was!")
                            .arg(fileName, refusal);
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        return RC_FILE_WRITE_ERROR;
    }

    QFile tempFile;
    QFile *target = file;
    QIODevice::OpenMode mode = QIODevice::ReadWrite;
    if (m_bSaveThroughTempFile) {
        tempFile.setFileName(QStringLiteral("%1.tmp.%2").arg(fileName, CreateUuidText()));
        target = &tempFile;
        // Created here and now, exclusively: whatever stands at the name, a
        // link planted there included, makes the open fail.
        mode |= QIODevice::NewOnly;
    }
    const QString targetName = target->fileName();
    const QByteArray targetNameUtf8 = targetName.toUtf8();

    // In place, read-write without truncation: until the new content is
    // complete the old one stays as far as the volume allows.
    if (!target->open(mode)) {
        m_qsErrorText = QStringLiteral("Error: cannot open XML file '%1', err='%2'!")
                            .arg(targetName, target->errorString());
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        return RC_FILE_WRITE_ERROR;
    }
    if (target != file) {
        // The replacement gives no access that the file it replaces did not
        // give (a file narrowed to its owner stays so), nor more than a new
        // file gets. Only the mode bits count: the "user" permissions are
        // the caller's own access, and with an ACL the group bits are its
        // mask, not the group's rights.
        const QFileDevice::Permissions modeBits =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
            QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
            QFileDevice::ExeOther;
        const QFileInfo old(fileName);
        if (old.isFile() && !old.isSymLink())
            target->setPermissions(target->permissions() & old.permissions() & modeBits);
    }

    if (!AllocateFileSize(*target, size) && target->size() != size) {
        const int64_t freeSpace = GetFreeDiskSpace(targetName); // -1: unknown, taken as unlimited
        target->close();
        const bool noSpace = freeSpace >= 0 && freeSpace < size;
        m_qsErrorText = noSpace ? QStringLiteral("Error: not enough disk space to save XML file '%1'!").arg(targetName)
                                : QStringLiteral("Error: cannot write XML file '%1'!").arg(targetName);
        return finishSave(noSpace ? RC_NOT_ENOUGH_DISK_SPACE : RC_FILE_WRITE_ERROR, target, file);
    }

    VldResult result = 0;
    if (!target->seek(0) || target->write(bytes) != size) {
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "Unable to write to file '%s'", targetNameUtf8.constData());
        result = RC_FILE_WRITE_ERROR;
    }
    if (!target->flush()) {
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "Unable to flush data '%s' with %d",
                   targetNameUtf8.constData(), static_cast<int>(target->error()));
        result = RC_FILE_WRITE_ERROR;
    }
    int syncError = 0;
    int handle = -1;
    if (!CommitFileToDisk(*target, &syncError, &handle)) {
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "fsync() failed - errno %d. fd %d. Filename = %s",
                   syncError, handle, targetNameUtf8.constData());
        // A temporary file not known to be on disk must not replace the
        // file: after a crash its name could stand for an empty file.
        if (target != file)
            result = RC_FILE_WRITE_ERROR;
    }
    target->close();
    if (result != 0) {
        m_qsErrorText = QStringLiteral("Error: cannot write XML file '%1'!").arg(targetName);
        return finishSave(result, target, file);
    }

    if (target != file && !MoveFileReplacing(targetName, file->fileName())) {
        QFile *pFile = target;
        QFile *pOrigFile = file;
        LOG_ASSERT(pFile!= pOrigFile);
        m_qsErrorText = QStringLiteral("Error: cannot replace XML file '%1'!").arg(file->fileName());
        return finishSave(RC_FILE_WRITE_ERROR, target, file);
    }
    return finishSave(0, target, file);
}

// Last step of every save after the target was opened. A temporary file that
// did not replace the file is removed: left behind, each failed save on a full
// volume would take more of the space that is missing.
VldResult CBaseNode::finishSave(VldResult result, QFile *target, QFile *file)
{
    if (result != 0) {
        if (target != file) {
            if (!target->remove())
                LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "Can't remove tmp file '%s'",
                           target->fileName().toUtf8().constData());
        }
        return result;
    }
    m_qsFileName = QFileInfo(*file).absoluteFilePath();
    logTrackedPaths("SavedDoc");
    return 0;
}
