#pragma once
// Whether a folder can take a number of bytes more: the verdict, not the
// message; the controller words it.
#include <QString>

namespace Vorlund {

enum class SpaceVerdict {
    Ok,
    FolderMissing,   // empty, not a folder, or the volume says it is no usable folder
    AccessDenied,    // the volume query was refused
    Unknown,         // the volume could not be asked for another reason
    NotEnough        // free bytes <= bytes needed
};

// A negative count is taken as 0; free space equal to the need is not enough.
SpaceVerdict CheckFreeSpace(qint64 bytes, const QString &dir);

} // namespace Vorlund
