#pragma once
// The download rate and the time left, from byte counts sampled every 2
// seconds. The averages run over the whole run, all files together, so they
// live as long as the engine.
#include <QtGlobal>

namespace Vorlund {

class CTransferRate {
public:
    struct Sample {
        quint32 bytesPerSecond;
        quint32 secondsLeft;
    };

    // bytes: received by the current transfer so far; remaining: bytes of
    // the file still missing after them. False when nothing new arrived
    // since the last sample (no line is due then); a new transfer, which
    // counts from 0 again, starts with such a sample.
    bool Measure(qint64 bytes, qint64 remaining, Sample *sample);

private:
    quint64 m_nPreviousBytes = 0;
    quint64 m_nRateSum = 0; // 64 bits: fast links overflow 32 within minutes
    quint32 m_nIntervals = 0;
    quint32 m_nSecondsLeft = 0;
};

} // namespace Vorlund
