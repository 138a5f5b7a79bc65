#pragma once
// The file a download writes into, in a folder that other users may be able
// to write: opened without following links, never a FIFO, never a file of
// somebody else. The bytes of an update file reach the disk and the digest
// through a CBlockPipeline, on threads of their own; Flush() waits for them.
//
// An update file is written into <final>.vldupd-part under an exclusive
// lock held until Close(): a second run that meets the lock gets Busy and
// writes nothing. Commit() makes it durable and gives it the final name.
// A description is written straight into a new file at its final name.
#include <QString>

#include <memory>

#include "network/engine/BlockPipeline.h"
#include "network/engine/FileDigest.h"
#include "platform/SafeFiles.h"

namespace Vorlund {

class CDownloadFile {
public:
    enum class Opened { Ok, Busy, Failed };

    // name: the file written in folder (the partial file of an update, the
    // final file of a description); expectedDigest as in DownloadJob. The
    // folder must outlive the file.
    CDownloadFile(const SafeFiles::Folder &folder, const QString &name, const QString &expectedDigest,
                  DigestPriority priority = DigestPriority::Common);
    ~CDownloadFile();
    CDownloadFile(const CDownloadFile &) = delete;
    CDownloadFile &operator=(const CDownloadFile &) = delete;

    static QString PartPathOf(const QString &finalPath);

    // The partial file of an update: continued when mayContinue and it is a
    // file of ours alone no longer than total (its bytes are fed to the
    // digest first), else started at 0; whatever else stands at its name
    // (a link, a FIFO, another user's file) is removed first, never followed.
    Opened OpenPartial(bool mayContinue, qint64 total);
    // A description: a new file (0600, ours alone).
    Opened OpenFresh();

    QString Path() const { return m_file.fileName(); }
    qint64 Size() const { return m_nSize; }
    bool IsOpen() const { return m_file.isOpen(); }
    // The last failure, as errno and in words.
    int Error() const { return m_nError; }
    QString ErrorString() const;

    bool Write(const QByteArray &block);
    // Back to 0 bytes (the server sent the whole file instead of the rest).
    bool Restart();
    // Waits until every byte written so far is in the file and the digest;
    // false when a write failed (Size() then says what reached the file).
    bool Flush();
    // The digest of everything written, against the expected one.
    DigestVerdict Verdict();
    // Durable under the final name: fsync, the entry at the partial name is
    // still this file, readable by everyone (the partial file was ours
    // alone, so nobody could lock or read it half written), rename over the
    // final name, fsync of the folder, and the final name is then this file
    // (no link, nothing renamed onto it).
    bool Commit(const QString &finalName);
    void Close();
    // Closes and removes the file from the disk.
    void Remove();

private:
    void SetError(int error);
    void StartPipeline();

    const SafeFiles::Folder &m_folder;
    const QString m_qsName;
    SafeFiles::NamedFile m_file;
    CFileDigest m_digest;
    const DigestPriority m_priority;
    std::unique_ptr<CBlockPipeline> m_pipeline; // an update file's, while open
    qint64 m_nSize = 0;
    int m_nError = 0;
};

} // namespace Vorlund
