// Loads and saves an updates description of a given number of updates and
// prints the times and the peak memory, for bench/model_bench.sh.
// Usage: model_bench <updates> <work-dir>
//        model_bench --load <file>     loads one file once: result, time, peak memory
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>
#include <sys/resource.h>

#include "VorlundObjects/Updates.h"
#include "platform/Heap.h"

namespace {

// A description shaped like the service's: 10 versions, each with its share
// of the updates, every field filled.
void Fill(CUpdates &updates, int count)
{
    auto *product = new CUpdProduct;
    product->setProductName(QStringLiteral("Vorlund Home"));
    updates.addProduct(product);
    const int versions = 10;
    for (int v = 0; v < versions; ++v) {
        auto *version = new CUpdProductVersion;
        version->setMajor(12);
        version->setMinor(static_cast<quint32>(v));
        version->setStringRepresentation(QStringLiteral("12.%1.0").arg(v));
        product->addVersion(version);
        // Updates are dealt round-robin: version v gets updates v, v + 10, v + 20 and so on, below
        // count. With count 25, version 0 gets 0, 10 and 20, and version 9 gets 9 and 19.
        for (int u = v; u < count; u += versions) {
            auto *update = new CUpdate;
            update->addUpdateName(QStringLiteral("en_US#Vorlund Home update %1").arg(u));
            update->addUpdateName(QStringLiteral("de_DE#Vorlund Home Aktualisierung %1").arg(u));
            update->addUpdateDescription(QStringLiteral("en_US#Fixes and improvements for build %1 of the product").arg(u));
            update->addUpdatePromoUrl(QStringLiteral("en_US#http://www.vorlund.example/promo/%1").arg(u));
            update->setFilePath(QStringLiteral("http://updates.vorlund.example/home/update-%1.exe").arg(u));
            update->setFileSize(static_cast<quint32>(1024 + u));
            update->setCheckSum(QStringLiteral("0cc175b9c0f1b6a831c399e269772661"));
            update->setLocaleName(QStringLiteral("en_US"));
            update->setDistributorName(QStringLiteral("vorlund"));
            update->setOsType(QStringLiteral("win"));
            update->getAncestry()->addAncestor(QStringLiteral("home.12.%1.0.en_US.vorlund.win").arg(v));
            version->addUpdate(update);
        }
    }
}

// ru_maxrss is the process's high-water mark so far, in KiB on Linux, so a later reading still
// includes the peaks of the fill, the saves and the earlier loads.
long PeakRssKiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs step three times and returns the shortest run in milliseconds. It returns -1 as soon as one
// run fails, without trying the remaining runs.
template <class Step>
double BestOfThree(Step step)
{
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!step())
            return -1;
        // nsecsElapsed() / 1e6 turns nanoseconds into milliseconds: 2,500,000 ns gives 2.5 ms.
        best = qMin(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace

// One load of a given file, as the program loads a description.
int LoadOnce(const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    CUpdates loaded;
    const VldResult result = loaded.loadFromFile(path);
    // Any result other than 0 prints as 1, and the exit status stays 0 either way, so a caller
    // must read the printed line.
    printf("result=%d load_ms=%.1f peak_rss_kib=%ld\n", result == 0 ? 0 : 1, timer.nsecsElapsed() / 1e6,
           PeakRssKiB());
    return 0;
}

int main(int argc, char **argv)
{
    ConfigureHeap(); // as the program does
    QCoreApplication app(argc, argv);
    // --load is tested before the count check because both forms have exactly three arguments.
    if (argc == 3 && qstrcmp(argv[1], "--load") == 0)
        return LoadOnce(QString::fromLocal8Bit(argv[2]));
    if (argc != 3) {
        fprintf(stderr, "usage: model_bench <updates> <work-dir>\n");
        return 2;
    }
    // A count that is not a number reads as 0, which gives ten empty versions and a load check
    // expecting (0 + 9) / 10 = 0 updates.
    const int count = QString::fromLocal8Bit(argv[1]).toInt();
    const QString path = QDir(QString::fromLocal8Bit(argv[2])).filePath(QStringLiteral("bench_%1.xml").arg(count));

    CUpdates source;
    Fill(source, count);
    // Each save overwrites the same file, so the loads below read the last one.
    const double saveMs = BestOfThree([&] { return source.saveToFile(path) == 0; });
    // A fresh CUpdates per run frees the previous load. The check expects version 0 to hold (count
    // + 9) / 10 updates, matching Fill's dealing: count 25 gives 3.
    const double loadMs = BestOfThree([&] {
        CUpdates loaded;
        return loaded.loadFromFile(path) == 0 &&
               loaded.getProductList().at(0)->getVersionList().at(0)->getUpdateList().size() == (count + 9) / 10;
    });
    if (saveMs < 0 || loadMs < 0) {
        fprintf(stderr, "model_bench: load or save failed\n");
        return 1;
    }
    printf("updates=%d bytes=%lld load_ms=%.1f save_ms=%.1f peak_rss_kib=%ld\n", count,
           static_cast<long long>(QFileInfo(path).size()), loadMs, saveMs, PeakRssKiB());
    return 0;
}
