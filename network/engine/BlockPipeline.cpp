#include "network/engine/BlockPipeline.h"

#include <QFileDevice>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/SafeFiles.h"
#include "platform/ThreadPriority.h"

namespace Vorlund {
namespace {

// Large enough for direct writes to keep the disk busy and for the digest
// to meet the threads' hand-over seldom (measured: blocks of 512 KiB hash
// 5% faster than blocks of 256 KiB, within 2% of hashing data already in
// the processor's cache).
const qint64 kBlockSize = 512 * 1024;
// Through the page cache, write-back is started for every stretch of this
// many bytes, so that the final fsync finds little left to do.
const qint64 kWriteBackStretch = 8 * 1024 * 1024;

bool IsAligned(qint64 value)
{
    return value % SafeFiles::kDirectWriteAlignment == 0;
}

} // namespace

CBlockPipeline::CBlockPipeline(QFileDevice &file, qint64 startSize, CFileDigest &digest, DigestPriority priority)
    : m_file(file), m_digest(digest), m_bHashed(digest.IsChecked()), m_priority(priority),
      m_bDirect(SafeFiles::SetDirectWrites(file, true)), m_bUnsettled(startSize > 0),
      m_nAppended(startSize), m_nFileSize(startSize), m_nWriteBackFrom(startSize)
{
    for (Block &block : m_blocks) {
        block.data = static_cast<char *>(std::aligned_alloc(SafeFiles::kDirectWriteAlignment, kBlockSize));
        if (!block.data) {
            Refuse(ENOMEM);
            return;
        }
    }
    // Without its threads the pipeline takes nothing: the download ends as
    // a failed write, as it would when the disk refused the bytes.
    try {
        m_writer = std::thread(&CBlockPipeline::WriteBlocks, this);
        if (m_bHashed)
            m_hasher = std::thread(&CBlockPipeline::HashBlocks, this);
    } catch (const std::system_error &error) {
        Refuse(error.code().value());
    } catch (const std::exception &) {
        Refuse(ENOMEM);
    }
}

CBlockPipeline::~CBlockPipeline()
{
    Drain();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_handedOver.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    if (m_hasher.joinable())
        m_hasher.join();
    if (m_bDirect)
        SafeFiles::SetDirectWrites(m_file, false);
    for (Block &block : m_blocks)
        std::free(block.data);
}

void CBlockPipeline::Refuse(int error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nError = error;
    m_bFailed = true;
}

bool CBlockPipeline::Append(const char *data, qint64 size)
{
    while (size > 0 && !m_bFailed) {
        Block &block = TakeBlock();
        // A block ends where the file offset is aligned, whatever the start.
        const qint64 end = kBlockSize - (m_nAppended - block.size) % SafeFiles::kDirectWriteAlignment;
        const qint64 n = std::min(size, end - block.size);
        std::memcpy(block.data + block.size, data, static_cast<size_t>(n));
        block.size += n;
        m_nAppended += n;
        data += n;
        size -= n;
        if (block.size == end)
            HandOver();
    }
    return !m_bFailed;
}

// The block being filled, else the next one once the writer and the digest
// are done with it. A full ring is waited on until half of it is free: the
// digest, usually the slowest, then wakes the download once for several
// blocks rather than once for each.
CBlockPipeline::Block &CBlockPipeline::TakeBlock()
{
    if (!m_pFilling) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (BlocksInUse() == kBlocks)
            WaitForBlocksInUse(kBlocks / 2, lock);
        m_pFilling = &m_blocks[m_nHandedOver % kBlocks];
        m_pFilling->size = 0;
    }
    return *m_pFilling;
}

void CBlockPipeline::HandOver()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nHandedOver;
    }
    m_pFilling = nullptr;
    m_handedOver.notify_all();
}

bool CBlockPipeline::Drain()
{
    if (m_pFilling && m_pFilling->size > 0)
        HandOver();
    m_pFilling = nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitForBlocksInUse(0, lock);
    return !m_bFailed;
}

void CBlockPipeline::WaitForBlocksInUse(qint64 most, std::unique_lock<std::mutex> &lock)
{
    m_nWakeAt = most;
    m_freed.wait(lock, [this, most] { return BlocksInUse() <= most; });
    m_nWakeAt = -1;
}

// Called by the writer and the digest with the lock held, after each block.
void CBlockPipeline::BlockDone()
{
    if (m_nWakeAt >= 0 && BlocksInUse() <= m_nWakeAt)
        m_freed.notify_one();
}

int CBlockPipeline::Error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nError;
}

qint64 CBlockPipeline::FileSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nFileSize;
}

qint64 CBlockPipeline::HashedBlocks() const
{
    return m_bHashed ? m_nHashed : m_nHandedOver;
}

// Handed over and not yet both written and hashed.
qint64 CBlockPipeline::BlocksInUse() const
{
    return m_nHandedOver - std::min(m_nWritten, HashedBlocks());
}

// After a failed write the writer goes on taking blocks without writing
// them, so that nobody waits for a block that will never be done.
void CBlockPipeline::WriteBlocks()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_handedOver.wait(lock, [this] { return m_bStop || m_nWritten < m_nHandedOver; });
        if (m_nWritten == m_nHandedOver)
            return; // stopped, nothing left
        const Block &block = m_blocks[m_nWritten % kBlocks];
        if (!m_bFailed) {
            lock.unlock();
            const bool written = WriteBlock(block);
            const int error = errno;
            lock.lock();
            if (!written) {
                m_nError = error;
                m_bFailed = true;
            }
        }
        ++m_nWritten;
        BlockDone();
    }
}

void CBlockPipeline::HashBlocks()
{
    if (m_priority == DigestPriority::Favoured)
        FavourCurrentThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_handedOver.wait(lock, [this] { return m_bStop || m_nHashed < m_nHandedOver; });
        if (m_nHashed == m_nHandedOver)
            return;
        const Block &block = m_blocks[m_nHashed % kBlocks];
        lock.unlock();
        m_digest.Add(block.data, block.size);
        lock.lock();
        ++m_nHashed;
        BlockDone();
    }
}

// m_nFileSize is the writer's own while it writes; the others read it under
// the lock only once the writer is done.
bool CBlockPipeline::WriteBlock(const Block &block)
{
    qint64 written = 0;
    bool done = false;
    if (m_bDirect && IsAligned(m_nFileSize) && IsAligned(block.size)) {
        done = SettleCachedBytes() && SafeFiles::WriteAllAt(m_file, block.data, block.size, m_nFileSize, &written);
        if (!done && errno == EINVAL && written == 0) {
            // The file system took the flag but refuses the writes: the
            // rest goes through the cache.
            SafeFiles::SetDirectWrites(m_file, false);
            m_bDirect = false;
            done = WriteThroughCache(block, &written);
        }
    } else if (m_bDirect) {
        // An unaligned start or end: this block through the cache, the
        // next ones directly again.
        done = SafeFiles::SetDirectWrites(m_file, false) && WriteThroughCache(block, &written);
        m_bUnsettled = m_bUnsettled || written > 0;
        m_bDirect = SafeFiles::SetDirectWrites(m_file, true);
    } else {
        done = WriteThroughCache(block, &written);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nFileSize += written;
    return done;
}

// A direct write past the end makes the file longer on the disk at once,
// while bytes before it that went through the cache (or that an earlier run
// left there) reach the disk only later: a crash in between would leave
// zeros inside a file that must hold a prefix of the remote file. Those
// bytes are made durable first; it costs one wait per resume or unaligned
// background chunk.
bool CBlockPipeline::SettleCachedBytes()
{
    if (!m_bUnsettled)
        return true;
    if (!SafeFiles::SyncData(m_file))
        return false;
    m_bUnsettled = false;
    return true;
}

bool CBlockPipeline::WriteThroughCache(const Block &block, qint64 *written)
{
    const bool done = SafeFiles::WriteAllAt(m_file, block.data, block.size, m_nFileSize, written);
    const qint64 end = m_nFileSize + *written;
    if (end - m_nWriteBackFrom >= kWriteBackStretch) {
        SafeFiles::StartWriteBack(m_file, m_nWriteBackFrom, end - m_nWriteBackFrom);
        m_nWriteBackFrom = end;
    }
    return done;
}

} // namespace Vorlund
