#include "network/engine/TransferRate.h"

#include <algorithm>
#include <limits>

namespace Vorlund {
namespace {

// Seconds of one sampling interval.
const quint64 kIntervalSeconds = 2;

} // namespace

bool CTransferRate::Measure(qint64 bytes, qint64 remaining, Sample *sample)
{
    const quint64 current = quint64(std::max<qint64>(0, bytes));
    if (current <= m_nPreviousBytes) {
        // Nothing new, or a new transfer that started its count at 0 again.
        m_nPreviousBytes = current;
        return false;
    }
    const quint32 rate = quint32((current - m_nPreviousBytes) / kIntervalSeconds);
    m_nRateSum += rate;
    ++m_nIntervals;
    const quint64 average = m_nRateSum / m_nIntervals;
    if (average != 0) {
        const quint64 left = quint64(std::max<qint64>(0, remaining));
        // Held at the largest value rather than wrapped to a short time.
        m_nSecondsLeft = quint32(std::min<quint64>(left / average, std::numeric_limits<quint32>::max()));
    }
    m_nPreviousBytes = current;
    *sample = {rate, m_nSecondsLeft};
    return true;
}

} // namespace Vorlund
