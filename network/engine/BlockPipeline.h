#pragma once
// The bytes of an update file on their way to the disk and to its digest.
// The download copies each piece it receives into a small ring of blocks and
// goes on at once; a thread of its own writes every full block to the file,
// another adds it to the digest, both in order. On a machine with a second
// core neither costs the transfer time. The ring is fixed: a download faster
// than the disk or the digest waits for a free block, so memory stays flat.
//
// The blocks are written past the page cache (direct writes) where the file
// system allows it. Copying a large file into the page cache costs the
// processor more than the digest on some machines (measured on a virtual
// machine: 2.8 to 5.6 s of system time for 2 GiB against 0.4 s written
// directly, for the same durable result), and an installer of gigabytes
// would push everything else out of the cache. The first block after an
// unaligned start and the last, short block go through the page cache; every
// other block starts and ends on the alignment direct writes need.
//
// On a fast connection the digest is the slowest part of a download (MD5
// runs on one core at a fixed speed); a favoured digest thread asks a larger
// share of the processor so that the busy threads around it do not hold it
// up. A background download keeps its threads at the common priority.
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "network/engine/FileDigest.h"

class QFileDevice;

namespace Vorlund {

enum class DigestPriority { Common, Favoured };

class CBlockPipeline {
public:
    // file: open for appending, holding startSize bytes; every byte appended
    // goes to the file after them and to digest (when it checks anything),
    // which must not be used elsewhere until Drain() has returned. file and
    // digest must outlive the pipeline.
    CBlockPipeline(QFileDevice &file, qint64 startSize, CFileDigest &digest, DigestPriority priority);
    // Writes and hashes what was handed over, then stops the threads.
    ~CBlockPipeline();
    CBlockPipeline(const CBlockPipeline &) = delete;
    CBlockPipeline &operator=(const CBlockPipeline &) = delete;

    // False once a write has failed: nothing more reaches the file, which
    // still holds a prefix of what was appended.
    bool Append(const char *data, qint64 size);
    // Hands over the block being filled and waits until every block is
    // written and hashed. False when a write failed (Error() says why).
    bool Drain();
    // The errno of the failed write, 0 when none failed.
    int Error() const;
    // The bytes in the file; exact once Drain() has returned.
    qint64 FileSize() const;

private:
    struct Block {
        char *data = nullptr;
        qint64 size = 0;
    };

    Block &TakeBlock();
    void HandOver();
    void WaitForBlocksInUse(qint64 most, std::unique_lock<std::mutex> &lock);
    void BlockDone();
    void WriteBlocks();
    void HashBlocks();
    void Refuse(int error);
    bool WriteBlock(const Block &block);
    bool SettleCachedBytes();
    bool WriteThroughCache(const Block &block, qint64 *written);
    qint64 HashedBlocks() const;
    qint64 BlocksInUse() const;

    static const int kBlocks = 4;

    QFileDevice &m_file;
    CFileDigest &m_digest;
    const bool m_bHashed;
    const DigestPriority m_priority;
    bool m_bDirect;    // the writer's: direct writes are on
    bool m_bUnsettled; // the writer's: bytes in the cache may not be on the disk yet
    Block m_blocks[kBlocks];

    // The download's side.
    Block *m_pFilling = nullptr;
    qint64 m_nAppended; // bytes handed to the pipeline, the start included

    mutable std::mutex m_mutex;
    std::condition_variable m_handedOver; // to the writer and the digest
    std::condition_variable m_freed;      // to the download
    qint64 m_nWakeAt = -1;    // the download waits until at most this many blocks are in use
    qint64 m_nHandedOver = 0; // blocks, counted from the start
    qint64 m_nWritten = 0;    // blocks the writer is done with
    qint64 m_nHashed = 0;     // blocks the digest is done with
    bool m_bStop = false;
    std::atomic<bool> m_bFailed{false};
    int m_nError = 0;
    qint64 m_nFileSize;       // the writer's: bytes in the file
    qint64 m_nWriteBackFrom;  // the writer's, through the cache only

    std::thread m_writer;
    std::thread m_hasher;
};

} // namespace Vorlund
