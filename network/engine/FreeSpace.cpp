/*
 * Maps a byte count and a folder to a SpaceVerdict by asking the volume through CFileHelper and
 * translating its result codes.
 */
#include "network/engine/FreeSpace.h"

#include <QFileInfo>

#include "platform/FileHelpers.h"

namespace Vorlund {

SpaceVerdict CheckFreeSpace(qint64 bytes, const QString &dir)
{
    if (bytes < 0)
        bytes = 0;
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return SpaceVerdict::FolderMissing;
    uint64_t available = 0;
    switch (CFileHelper::GetDiskAvailableSpace(dir, &available)) {
    case RC_OK:
        // Example: with 100 bytes needed, 100 available gives NotEnough and 101 gives Ok; the
        // clamp to 0 above keeps the cast from wrapping.
        return available <= uint64_t(bytes) ? SpaceVerdict::NotEnough : SpaceVerdict::Ok;
    case RC_ACCESS_DENIED:
        return SpaceVerdict::AccessDenied;
    case RC_INVALID_DIRECTORY:
        return SpaceVerdict::FolderMissing;
    default:
        return SpaceVerdict::Unknown;
    }
}

} // namespace Vorlund
