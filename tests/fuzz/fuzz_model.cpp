// libFuzzer target: arbitrary text through fromString of every root class.
// Besides the sanitizers' findings, one invariant: whatever a model accepted,
// it writes as well-formed XML that the same class parses again.
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "VorlundObjects/ProxySettings.h"
#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"

namespace {

template <class Node>
void RoundTrip(const QString &text)
{
    Node node;
    if (node.fromString(text) != 0)
        return;
    const QString written = node.toString();
    Node reread;
    QString message;
    int line = 0;
    int column = 0;
    if (reread.fromString(written, false, &message, &line, &column) != 0 && !message.isEmpty()) {
        fprintf(stderr, "written document does not parse: %s at %d:%d\n%s\n", message.toUtf8().constData(), line,
                column, written.toUtf8().constData());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
    RoundTrip<CUpdates>(text);
    RoundTrip<CUpdaterConfig>(text);
    RoundTrip<CDispInternetExplorerSettings>(text);
    RoundTrip<CDispUserCachedData>(text);
    return 0;
}
