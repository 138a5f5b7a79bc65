#pragma once
// Update selection: which update records concern the installed build, how a
// description is merged into the working configuration, which records a run
// downloads or installs and in which order, and how the configuration file
// stays the record of installed updates.
//
// Everything here takes the models and the run's rules as values and answers
// with what it found; the controller applies the answers (its queue, its
// state, the messages it shows). The queues point into the configuration
// they were selected from and live as long as its records do.
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

#include "updater/RunInputs.h"

class CUpdate;
class CUpdates;
class CUpdProduct;
class CUpdaterConfig;

// Field Status of an update record.
enum UpdateStatus {
    StatusReadyToDownload = 0,
    StatusInstalled = 1,
    StatusDownloaded = 2,
    StatusCanceledInstall = 3,
    StatusCanceledDownload = 4
};

// Field UpdateType: an update run by the product's own installer (-ui).
enum { UpdateTypeDuringInstallation = 2 };

// What a run installs: a full update wins over hotfixes.
enum class InstallKind {
    Full,               // UpdateType != 2, HotfixSN 0
    Hotfixes,           // UpdateType != 2, HotfixSN != 0
    DuringInstallation, // UpdateType 2 (only with -ui)
    Nothing
};

// What of the run's inputs decides selection.
struct SelectionRules {
    QString product;            // whose updates are served; empty: none
    QString currentUuid;        // the installed build's key
    QStringList uuidFilter;     // -id: only these updates (empty: every update)
    bool duringInstallation = false; // -ui
    bool configGiven = false;   // -c: its settings are kept on save

    bool IsOurProduct(const QString &productName) const;
    // The update's first Ancestry lists the installed build.
    bool ListsCurrentUuid(const CUpdate &update) const;
    bool PassesUuidFilter(const CUpdate &update) const;
};

SelectionRules SelectionRulesOf(const RunInputs &inputs);

CUpdProduct *FindProduct(const CUpdates &products, const QString &name);

// The uuids of every record a configuration holds.
QSet<QString> RecordedUuids(const CUpdaterConfig &config);

// Made for this locale, distributor and OS, names the installed build among
// its ancestors, is not that build itself and is not recorded yet.
bool IsApplicable(const CUpdate &update, const SelectionRules &rules, const QSet<QString> &recordedUuids);

// Updates of our product whose Ancestry lists the installed build, in
// document order: what reports and selection walk.
QList<CUpdate *> ListedUpdates(const CUpdaterConfig &config, const SelectionRules &rules);

// The working configuration for a description: config's records less the
// installed ones and those the filter leaves out, then the applicable updates
// of the description that are of the kind found (returned), their ancestry
// narrowed to the installed build.
InstallKind MergeDescription(const CUpdates &description, const CUpdaterConfig &config, const SelectionRules &rules,
                             CUpdaterConfig &workConfig);

// Saving: the working configuration's records go back into config (new ones
// appended, known ones updated); records still ready to download are not
// kept. With -c the given file's settings are kept as well.
void MergeBack(const CUpdaterConfig &workConfig, const SelectionRules &rules, CUpdaterConfig &config);

// After a description: something is left to download, or everything listed
// is on disk already, or nothing is there to do.
enum class Pending { ToDownload, OnDisk, Nothing };
Pending FindPending(const CUpdaterConfig &workConfig, const SelectionRules &rules);

enum class SelectFor { Download, Install };

struct QueueSelection {
    enum class Verdict { Ready, Empty, HotfixSetRefused };
    Verdict verdict = Verdict::Empty;
    QList<CUpdate *> queue;     // into the working configuration; hotfixes in serial order
    InstallKind kind = InstallKind::Nothing;
    // Why nothing is queued, for the user (an error when the set is refused).
    QString message;
    QString detail;             // for front ends that show dialogs
};

// The records of our product listing the installed build that the filter
// passes: ready to download or downloaded (to download), downloaded (to
// install). Every record of our product walked sets the kind, queued or not
// (with -ui only a during-installation one does); recordedKind stays when
// none does.
QueueSelection SelectQueue(const CUpdaterConfig &workConfig, const SelectionRules &rules, SelectFor purpose,
                           InstallKind recordedKind);

// Hotfixes install in ascending serial order; two with one serial number
// make the set ambiguous, so it is refused as a whole (no value).
std::optional<QList<CUpdate *>> OrderByHotfixSN(const QList<CUpdate *> &queue);

// A record the configuration dropped.
struct DroppedRecord {
    int status;
    QString uuid;
};

// The configuration keeps installed updates only; the others are dropped, in
// the order found.
QList<DroppedRecord> PruneConfig(CUpdaterConfig &config);

// Entry "locale#text" for locale (empty: the process default locale),
// falling back to en_US; a single entry is taken as it is.
QString PickLocalizedText(const QStringList &texts, const QString &locale);
// PickLocalizedText for the process default locale.
QString LocalizedText(const QStringList &texts);
