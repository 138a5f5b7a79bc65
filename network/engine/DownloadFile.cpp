#include "network/engine/DownloadFile.h"

#include <cerrno>

#include "platform/FileCommit.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"

namespace Vorlund {
namespace {

const char kPartSuffix[] = ".vldupd-part";
// A partial file is ours alone: a user who could open it could also hold its
// lock and keep every run from resuming it. The finished file is readable by
// everyone, writable by us alone (see Commit).
const unsigned kPartialFileMode = 0600;
const unsigned kFinishedFileMode = 0644;
const unsigned kDescriptionFileMode = 0600;
// Rounds of open, remove, create when rivals keep changing the name.
const int kOpenAttempts = 4;

} // namespace

CDownloadFile::CDownloadFile(const SafeFiles::Folder &folder, const QString &name, const QString &expectedDigest,
                             DigestPriority priority)
    : m_folder(folder), m_qsName(name), m_file(folder.PathOf(name)), m_digest(expectedDigest), m_priority(priority)
{
}

CDownloadFile::~CDownloadFile()
{
    Close();
}

QString CDownloadFile::PartPathOf(const QString &finalPath)
{
    return finalPath + QLatin1String(kPartSuffix);
}

QString CDownloadFile::ErrorString() const
{
    return qt_error_string(m_nError);
}

void CDownloadFile::SetError(int error)
{
    m_nError = error;
}

CDownloadFile::Opened CDownloadFile::OpenPartial(bool mayContinue, qint64 total)
{
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (m_folder.OpenRegular(m_file, m_qsName, SafeFiles::Access::ReadAppend)) {
            if (!SafeFiles::IsPrivateFile(m_file)) {
                // Planted, or writable by others: not ours to continue.
                m_file.close();
                m_folder.Remove(m_qsName);
                continue;
            }
        } else if (errno == ENOENT) {
            if (!m_folder.CreateNew(m_file, m_qsName, kPartialFileMode)) {
                if (errno == EEXIST)
                    continue; // a rival created it just now: look at theirs
                SetError(errno);
                return Opened::Failed;
            }
        } else if (errno == ELOOP || errno == EINVAL) {
            m_folder.Remove(m_qsName); // a link or a FIFO: gone, never followed
            continue;
        } else {
            SetError(errno);
            return Opened::Failed;
        }

        switch (SafeFiles::LockExclusive(m_file)) {
        case SafeFiles::LockResult::Busy:
            m_file.close();
            return Opened::Busy;
        case SafeFiles::LockResult::Failed:
            SetError(errno);
            m_file.close();
            return Opened::Failed;
        case SafeFiles::LockResult::Taken:
            break;
        }
        m_nSize = m_file.size();
        m_digest.Reset();
        if (!mayContinue || m_nSize > total)
            return Restart() ? Opened::Ok : Opened::Failed;
        if (m_nSize > 0 && (!m_file.seek(0) || !m_digest.AddDevice(m_file))) {
            SetError(errno);
            m_file.close();
            return Opened::Failed;
        }
        StartPipeline();
        return Opened::Ok;
    }
    SetError(EEXIST);
    return Opened::Failed;
}

CDownloadFile::Opened CDownloadFile::OpenFresh()
{
    if (!m_folder.CreateFresh(m_file, m_qsName, kDescriptionFileMode)) {
        SetError(errno);
        return Opened::Failed;
    }
    m_nSize = 0;
    m_digest.Reset();
    return Opened::Ok;
}

void CDownloadFile::StartPipeline()
{
    m_pipeline.reset(new CBlockPipeline(m_file, m_nSize, m_digest, m_priority));
}

bool CDownloadFile::Write(const QByteArray &block)
{
    const qint64 size = block.size();
    if (size <= 0)
        return true;
    if (m_pipeline) {
        if (!m_pipeline->Append(block.constData(), size))
            return Flush();
        m_nSize += size;
        return true;
    }
    qint64 written = 0;
    const bool done = SafeFiles::WriteAllAt(m_file, block.constData(), size, m_nSize, &written);
    // A short write leaves what it took in the file: the file still holds
    // a prefix, and its size says how long.
    m_nSize += written;
    if (!done)
        SetError(errno);
    return done;
}

bool CDownloadFile::Flush()
{
    if (!m_pipeline || m_pipeline->Drain())
        return true;
    m_nSize = m_pipeline->FileSize();
    SetError(m_pipeline->Error());
    return false;
}

DigestVerdict CDownloadFile::Verdict()
{
    Flush();
    return m_digest.Verdict();
}

bool CDownloadFile::Restart()
{
    m_pipeline.reset();
    if (!m_file.resize(0)) {
        SetError(errno);
        return false;
    }
    m_nSize = 0;
    m_digest.Reset();
    StartPipeline();
    return true;
}

bool CDownloadFile::Commit(const QString &finalName)
{
    if (!Flush())
        return false;
    int error = 0;
    if (!CommitFileToDisk(m_file, &error, nullptr)) {
        SetError(error);
        return false;
    }
    if (!m_folder.IsAt(m_file, m_qsName)) {
        LOG_IF(LOG_LEVEL_FATAL, LOG_COMPONENT_UPDATER, "%s was replaced while it was written",
               m_file.fileName().toUtf8().constData());
        SetError(ESTALE);
        return false;
    }
    if (!SafeFiles::SetMode(m_file, kFinishedFileMode) || !m_folder.Rename(m_qsName, finalName)) {
        SetError(errno);
        return false;
    }
    // Between the rename and whoever uses the final name, another user who
    // can write the folder could put something else there; the caller takes
    // the name for the file we wrote only if it still is.
    if (!m_folder.IsAt(m_file, finalName)) {
        LOG_IF(LOG_LEVEL_FATAL, LOG_COMPONENT_UPDATER, "%s was replaced right after it was renamed",
               m_folder.PathOf(finalName).toUtf8().constData());
        SetError(ESTALE);
        return false;
    }
    return true;
}

void CDownloadFile::Close()
{
    m_pipeline.reset();
    if (m_file.isOpen())
        m_file.close();
}

void CDownloadFile::Remove()
{
    Close();
    m_folder.Remove(m_qsName);
}

} // namespace Vorlund
