// File-system, rights, clock, identifier and stored-password utilities of the
// platform layer.
#include "TestSupport.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"
#include "platform/PasswordProtect.h"
#include "platform/SafeFiles.h"

#include <QDir>
#include <QRandomGenerator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Six-byte authority passed with a pair of rid values to CAuthHelper::LookupAliasFromRid; the
// lookup rows vary this array, the rids or the host name one at a time and expect a match only for
// the unchanged combination.
const uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};

// Converts a QString path to the locale-encoded bytes that the POSIX and libacl calls take, the
// same encoding QFile uses, so names with non-ASCII characters reach the same file.
QByteArray Native(const QString &path)
{
    return QFile::encodeName(path);
}

// Expected result of every successful group lookup: the tests compare LookupAliasFromRid's output
// with the name of the group whose gid is 0, and ACL entries with "group:0:". Without such a group
// entry this returns an empty string.
QString GroupNameOfGid0()
{
    const struct group *entry = getgrgid(0);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
}

// "tag:qualifier:rwx" for every entry, sorted, so that two ACLs compare as lists.
QStringList AclEntries(const QString &path, acl_type_t type)
{
    QStringList result;
    // On a read failure the list holds a single "error N" entry carrying errno, so a comparison
    // against an expected list fails visibly instead of passing against an empty list.
    acl_t acl = acl_get_file(Native(path).constData(), type);
    if (!acl)
        return {QStringLiteral("error %1").arg(errno)};
    acl_entry_t entry;
    // acl_get_entry returns 1 while entries remain, 0 past the last and -1 on error, so the loop
    // ends on either of the last two.
    for (int more = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); more == 1;
         more = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag;
        acl_get_tag_type(entry, &tag);
        QString qualifier;
        if (tag == ACL_USER || tag == ACL_GROUP) {
            // Only named user and group entries carry a qualifier, and libacl hands it out as a
            // separate allocation that must be released with acl_free. Owner, mask and other
            // entries keep an empty qualifier and print as, for example, "user::rw-".
            void *id = acl_get_qualifier(entry);
            qualifier = QString::number(tag == ACL_USER ? *static_cast<uid_t *>(id) : *static_cast<gid_t *>(id));
            acl_free(id);
        }
        acl_permset_t permset;
        acl_get_permset(entry, &permset);
        const QString perms = QString(acl_get_perm(permset, ACL_READ) ? "r" : "-") +
                              (acl_get_perm(permset, ACL_WRITE) ? "w" : "-") +
                              (acl_get_perm(permset, ACL_EXECUTE) ? "x" : "-");
        // ACL_USER_OBJ and ACL_USER both print as "user" and differ only by the empty qualifier;
        // any tag not listed, ACL_OTHER included, prints as "other".
        const char *name = tag == ACL_USER_OBJ ? "user" : tag == ACL_USER ? "user"
                         : tag == ACL_GROUP_OBJ ? "group" : tag == ACL_GROUP ? "group"
                         : tag == ACL_MASK ? "mask" : "other";
        result << QStringLiteral("%1:%2:%3").arg(name, qualifier, perms);
    }
    acl_free(acl);
    // Sorting removes any dependence on the order libacl returns entries. Because '0' sorts before
    // ':', "group:0:r--" comes before "group::r--".
    result.sort();
    return result;
}

// Parses the short text form, such as "u::rw-,g::r--,g:0:r--,m::r--,o::---", and sets it as the
// access or default ACL. It returns false when the text does not parse or the file system rejects
// the ACL; initTestCase relies on the second case to probe for ACL support.
bool SetAcl(const QString &path, acl_type_t type, const char *text)
{
    acl_t acl = acl_from_text(text);
    if (!acl)
        return false;
    const bool done = acl_set_file(Native(path).constData(), type, acl) == 0;
    acl_free(acl);
    return done;
}

// Runs check in a forked child that, when this process is root, has dropped
// to nobody for real first. Returns the child's verdict.
bool InChildAsNobody(const std::function<bool()> &check)
{
    // Without a "nobody" account the check counts as failed rather than running as the current
    // user.
    const struct passwd *nobody = getpwnam("nobody");
    if (!nobody)
        return false;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // Buffered stdio output is flushed before fork so that it is not written twice, once by each
    // process.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // A root child first drops supplementary groups, then the gids, then the uids. Once the
        // uid is no longer 0 the process can no longer change its groups. Any failure exits with
        // 3, which the parent counts as a failed check. A non-root process runs the check as
        // itself.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(3);
        // The child leaves through _exit, so the parent's atexit handlers and stdio buffers are
        // not run a second time. The only verdict passed back is the exit status, where 0 means
        // passed.
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    // The result is true only when fork succeeded, this child was reaped, and it exited normally
    // with status 0. A child killed by a signal counts as a failure.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the tests expect the password key, relative to the folder that useConfigHome puts into
// XDG_CONFIG_HOME.
QString KeyPathIn(const QString &configHome)
{
    return configHome + QStringLiteral("/Vorlund Software/password.key");
}

} // namespace

// QtTest runs each private slot in declaration order. A slot ending in _data supplies the rows for
// the test slot of the same name. initTestCase runs once before all of them and cleanupTestCase
// once after.
class TestFileHelpers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void diskAvailableSpace_data();
    void diskAvailableSpace();
    void diskAvailableSpaceAccessDenied();
    void freeDiskSpace_data();
    void freeDiskSpace();

    void lookupAdministratorsGroup_data();
    void lookupAdministratorsGroup();
    void addAccessRights_data();
    void addAccessRights();
    void addAccessRightsFailures_data();
    void addAccessRightsFailures();
    void fatVolumeOnOtherFileSystems();

    void moveFileReplacing_data();
    void moveFileReplacing();

    void safeOpenRefuses_data();
    void safeOpenRefuses();
    void privateFile_data();
    void privateFile();
    void createFreshReplacesWhatStandsThere();
    void folderOpen_data();
    void folderOpen();

    void extendTickCount32_data();
    void extendTickCount32();
    void extendTickCount32KeepsCountingAcrossWraps();
    void tickCountIsMonotonicMilliseconds();

    void uuidText_data();
    void uuidText();
    void createUuidText();

    void passwordRoundTrip_data();
    void passwordRoundTrip();
    void keyFileIsPrivate();
    void unprotectRejects_data();
    void unprotectRejects();
    void blobOfAnotherKeyIsRejected();
    void unprotectCreatesNoKey();
    void keyFileRefused_data();
    void keyFileRefused();
    void concurrentFirstUseSharesOneKey();

private:
    QString scratch(const QString &name);
    QString useConfigHome(const QString &name);

    // Owns the temporary folder that holds every scratch, log and config folder. The folder is
    // removed with all its contents when the test object is destroyed.
    QTemporaryDir m_rootDir;
    QString m_root;
    QString m_aclDir; // on a file system with ACLs; empty when none was found
    // Counter shared by scratch, useConfigHome and addAccessRights. Each call takes a new number,
    // so repeated rows of one test never reuse a folder.
    int m_next = 0;
};

void TestFileHelpers::initTestCase()
{
    QVERIFY(m_rootDir.isValid());
    m_root = m_rootDir.path();
    // Everything this process touches stays in the temporary folder.
    for (const char *name : {"VORLUND_LOG_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"})
        qputenv(name, Native(m_root + '/' + QString::fromLatin1(name).toLower()));
    // The logs folder must exist before LogSetLocation. The environment set above maps each
    // variable to a lower-cased folder, for example HOME to m_root/home. The fatal-level message
    // that follows makes the log file appear, so its path can be checked.
    QVERIFY(QDir().mkpath(m_root + "/logs"));
    LogSetLocation(Native(m_root + "/logs").constData(), "vorlund.log");
    LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL, "test_filehelpers starts");
    QVERIFY(QFile::exists(QFile::decodeName(LogCurrentPath())));
    // Traversable by nobody, for the cases that drop privileges.
    QCOMPARE(chmod(Native(m_root).constData(), 0755), 0);

    // ACL cases need a file system that keeps them: the temporary folder's,
    // else the build tree's.
    for (const QString &base : {m_root, QStringLiteral(VLD_BINARY_DIR)}) {
        // The probe name carries the pid so that concurrent runs writing probes into the shared
        // build tree do not collide.
        const QString probe = base + "/acl-probe-" + QString::number(getpid());
        // A base that cannot be written to is skipped, and the next one is tried.
        if (!WriteFile(probe, "x"))
            continue;
        // The probe ACL contains a named group entry and a mask, the same kind of entry that
        // AddAccessRights is expected to add. Only a file system that keeps extended ACLs can
        // store it.
        const bool supported = SetAcl(probe, ACL_TYPE_ACCESS, "u::rw-,g::r--,g:0:r--,m::r--,o::---");
        QFile::remove(probe);
        if (supported) {
            // Inside the temporary folder a fixed name is enough. In the build tree the folder
            // gets the pid, and cleanupTestCase has to remove it because QTemporaryDir will not.
            m_aclDir = base == m_root ? m_root + "/acl" : base + "/acl-test-" + QString::number(getpid());
            QVERIFY(QDir().mkpath(m_aclDir));
            break;
        }
    }
}

void TestFileHelpers::cleanupTestCase()
{
    // Only an ACL folder outside m_root, which is the build-tree case, is removed here. Anything
    // under m_root goes away with m_rootDir.
    if (!m_aclDir.isEmpty() && !m_aclDir.startsWith(m_root + '/'))
        QDir(m_aclDir).removeRecursively();
}

QString TestFileHelpers::scratch(const QString &name)
{
    // Folder names take the form "case<N>-<name>"; for example, the first call scratch("space")
    // gives m_root/case0-space. The result is an empty string when mkpath fails.
    const QString dir = m_root + QStringLiteral("/case%1-").arg(m_next++) + name;
    return QDir().mkpath(dir) ? dir : QString();
}

QString TestFileHelpers::useConfigHome(const QString &name)
{
    // Points XDG_CONFIG_HOME at a fresh folder without creating it, so the password code finds no
    // key yet. unprotectCreatesNoKey relies on the folder not existing.
    const QString dir = m_root + QStringLiteral("/config%1-").arg(m_next++) + name;
    qputenv("XDG_CONFIG_HOME", Native(dir));
    return dir;
}

// ---- free space --------------------------------------------------------------

void TestFileHelpers::diskAvailableSpace_data()
{
    QTest::addColumn<QString>("path"); // "@": a scratch folder with "file" and "loop"
    QTest::addColumn<VldResult>("expected");
    QTest::addColumn<int>("loggedError"); // 0: no log line

    QTest::newRow("existing directory") << "@" << RC_OK << 0;
    QTest::newRow("missing path") << "@/missing" << RC_INVALID_DIRECTORY << 0;
    QTest::newRow("path under a regular file") << "@/file/sub" << RC_INVALID_DIRECTORY << 0;
    QTest::newRow("regular file") << "@/file" << RC_INVALID_DIRECTORY << 0;
    // A single path component of 300 characters is longer than a file name may be. It must be
    // reported as an invalid directory without any log line.
    QTest::newRow("name too long") << "@/" + QString(300, 'n') << RC_INVALID_DIRECTORY << 0;
    QTest::newRow("empty path") << "" << RC_INVALID_DIRECTORY << 0;
    // A link that points to itself is the only row expected to log, with ELOOP as the code. Every
    // other failure is reported through the result alone.
    QTest::newRow("symbolic link loop") << "@/loop" << RC_FREE_SPACE_UNKNOWN << ELOOP;
}

void TestFileHelpers::diskAvailableSpace()
{
    QFETCH(QString, path);
    QFETCH(VldResult, expected);
    QFETCH(int, loggedError);

    const QString dir = scratch("space");
    QVERIFY(WriteFile(dir + "/file", "x"));
    // The relative target "loop" names the link itself, so every lookup through it fails with
    // ELOOP.
    QCOMPARE(symlink("loop", Native(dir + "/loop").constData()), 0);
    // '@' stands for the scratch folder; for example, "@/file/sub" becomes <dir>/file/sub. The
    // empty row stays empty.
    path.replace('@', dir);

    LogCapture capture;
    // All outputs start at 1 so that a failure which left them untouched is caught: every failing
    // row expects all three to be 0.
    uint64_t available = 1, total = 1, freeBytes = 1;
    QCOMPARE(CFileHelper::GetDiskAvailableSpace(path, &available, &total, &freeBytes), expected);
    if (expected == RC_OK) {
        struct statvfs info;
        QCOMPARE(statvfs(Native(path).constData(), &info), 0);
        // The total is compared exactly with statvfs blocks times fragment size. The available and
        // free values are only bounded, since they may change between the two calls.
        QCOMPARE(total, uint64_t(info.f_blocks) * info.f_frsize);
        QVERIFY(available > 0);
        QVERIFY(available <= freeBytes && freeBytes <= total);
        // Optional outputs may be left out.
        QCOMPARE(CFileHelper::GetDiskAvailableSpace(path, &available), RC_OK);
    } else {
        QCOMPARE(available, uint64_t(0));
        QCOMPARE(total, uint64_t(0));
        QCOMPARE(freeBytes, uint64_t(0));
    }

    // Only lines written while capture exists are collected.
    const QList<QByteArray> lines = capture.lines();
    if (!loggedError) {
        // On an unexpected log line, its text becomes the failure message.
        QVERIFY2(lines.isEmpty(), lines.value(0).constData());
        return;
    }
    QCOMPARE(lines.size(), 1);
    // Only the end of the line, after "/ ", and the component marker are matched; whatever
    // precedes it on the line is not compared. The error code appears in decimal.
    const QByteArray expectedText = "CFileHelper::GetDiskAvailableSpace() : GetDiskFreeSpaceEx() for '" +
                                    Native(path) + "' failed. Error code: " + QByteArray::number(loggedError);
    QVERIFY2(lines.first().contains(" F /HostUtils:") && lines.first().endsWith("/ " + expectedText),
             lines.first().constData());
}

void TestFileHelpers::diskAvailableSpaceAccessDenied()
{
    const QString dir = scratch("denied");
    // The folder "private" gets mode 0, so an unprivileged process cannot search it and "inner"
    // cannot be reached. Root ignores mode bits, so the check runs in a child that has dropped to
    // nobody.
    QVERIFY(QDir().mkpath(dir + "/private/inner"));
    QCOMPARE(chmod(Native(dir + "/private").constData(), 0), 0);

    LogCapture capture;
    const QString path = dir + "/private/inner";
    // In the forked child, the captured path is the child's own copy of the parent's memory.
    QVERIFY(InChildAsNobody([&] {
        uint64_t available = 1;
        return CFileHelper::GetDiskAvailableSpace(path, &available) == RC_ACCESS_DENIED && available == 0;
    }));
    QVERIFY(capture.lines().isEmpty());
    // The mode is restored so that the temporary folder, including "inner", can be removed at the
    // end.
    chmod(Native(dir + "/private").constData(), 0755);
}

void TestFileHelpers::freeDiskSpace_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("logged");

    // Network paths, in either slash form, give -1 without a log line.
    QTest::newRow("network path, slashes") << "//server/share/file.xml" << false << false;
    QTest::newRow("network path, backslashes") << "\\\\server\\share\\file.xml" << false << false;
    QTest::newRow("file still to be written") << "@/new.xml" << true << false;
    // A relative path is taken against the working directory; the check below uses
    // QFileInfo::absolutePath to reach the same folder for statvfs.
    QTest::newRow("relative path") << "relative.xml" << true << false;
    // A missing folder is the only row expected to log.
    QTest::newRow("directory missing") << "@/missing/new.xml" << false << true;
}

void TestFileHelpers::freeDiskSpace()
{
    QFETCH(QString, path);
    QFETCH(bool, known);
    QFETCH(bool, logged);

    const QString dir = scratch("free");
    path.replace('@', dir);
    LogCapture capture;
    // The result is signed, and -1 stands for unknown.
    const int64_t space = GetFreeDiskSpace(path);
    if (known) {
        struct statvfs info;
        QCOMPARE(statvfs(Native(QFileInfo(path).absolutePath()).constData(), &info), 0);
        QVERIFY(space > 0);
        QVERIFY(uint64_t(space) <= uint64_t(info.f_blocks) * info.f_frsize);
    } else {
        QCOMPARE(space, int64_t(-1));
    }

    const QList<QByteArray> lines = capture.lines();
    QCOMPARE(lines.size(), logged ? 1 : 0);
    // The trailing number in the expected text is the error code the function logs for this row,
    // written after the path.
    if (logged)
        QVERIFY2(lines.first().contains(" F /cmn_utils:") &&
                     lines.first().endsWith("/ Failed to GetDiskFreeSpaceEx " + Native(path) + " 2"),
                 lines.first().constData());
}

// ---- rights ----------------------------------------------------------------

void TestFileHelpers::lookupAdministratorsGroup_data()
{
    QTest::addColumn<QByteArray>("authority");
    QTest::addColumn<uint>("rid1");
    QTest::addColumn<uint>("rid2");
    QTest::addColumn<QString>("systemName");
    QTest::addColumn<bool>("found");

    // The authority travels through the row as six raw bytes. The "another authority" row differs
    // from it only in the last byte.
    const QByteArray nt(reinterpret_cast<const char *>(kNtAuthority), 6);
    QTest::newRow("local administrators") << nt << 32u << 544u << QString() << true;
    // The local host's own name must behave like an empty system name. The ".invalid" name cannot
    // resolve to any host.
    QTest::newRow("this host by name") << nt << 32u << 544u << QSysInfo::machineHostName() << true;
    QTest::newRow("another machine") << nt << 32u << 544u << "other-host.invalid" << false;
    QTest::newRow("users, not administrators") << nt << 32u << 545u << QString() << false;
    QTest::newRow("another authority") << QByteArray("\0\0\0\0\0\1", 6) << 32u << 544u << QString() << false;
}

void TestFileHelpers::lookupAdministratorsGroup()
{
    QFETCH(QByteArray, authority);
    QFETCH(uint, rid1);
    QFETCH(uint, rid2);
    QFETCH(QString, systemName);
    QFETCH(bool, found);

    // The output is seeded so the test can see that a failed lookup leaves it untouched.
    QString name = "unchanged";
    QCOMPARE(CAuthHelper::LookupAliasFromRid(systemName, reinterpret_cast<const uint8_t *>(authority.constData()),
                                             rid1, rid2, name),
             found);
    QCOMPARE(name, found ? GroupNameOfGid0() : QStringLiteral("unchanged"));
}

void TestFileHelpers::addAccessRights_data()
{
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QByteArray>("initialAcl");  // empty: the mode's ACL
    QTest::addColumn<QByteArray>("initialDefault");
    QTest::addColumn<QString>("accountPrefix");

    QTest::newRow("file without extra entries") << false << QByteArray() << QByteArray() << QString();
    QTest::newRow("file where the group has an entry")
        << false << QByteArray("u::rw-,g::r--,g:0:r--,m::r--,o::---") << QByteArray() << QString();
    // Named entries for other users and groups must survive. The existing group 0 entry with "---"
    // is replaced by one with rwx.
    QTest::newRow("other entries are kept")
        << false << QByteArray("u::rw-,u:65534:rw-,g::---,g:0:---,g:65534:r--,m::rw-,o::---") << QByteArray()
        << QString();
    // An account given as "BUILTIN\" plus the name must give the same ACL as the bare name, so
    // anything up to the backslash is not used for the lookup.
    QTest::newRow("domain part of the account is ignored")
        << false << QByteArray("u::rw-,g::r--,g:0:-w-,m::rw-,o::r--") << QByteArray() << "BUILTIN\\";
    QTest::newRow("directory gets a default entry too") << true << QByteArray() << QByteArray() << QString();
    // Both ACLs already hold a group 0 entry. In the default ACL it is "--x", beside a named user
    // entry that must be kept.
    QTest::newRow("directory with a default ACL")
        << true << QByteArray("u::rwx,g::r-x,g:0:r--,m::r-x,o::r-x")
        << QByteArray("u::rwx,g::r-x,g:0:--x,u:65534:r--,m::r-x,o::---") << QString();
}

void TestFileHelpers::addAccessRights()
{
    QFETCH(bool, directory);
    QFETCH(QByteArray, initialAcl);
    QFETCH(QByteArray, initialDefault);
    QFETCH(QString, accountPrefix);
    // Without a file system that keeps ACLs, every row is skipped, not failed.
    if (m_aclDir.isEmpty())
        QSKIP("no file system with POSIX ACL support found (temporary folder and build tree)");

    const QString path = m_aclDir + QStringLiteral("/target%1").arg(m_next++);
    // For a file the content does not matter; it only has to exist.
    QVERIFY(directory ? QDir().mkpath(path) : WriteFile(path, "<config/>"));
    if (!initialAcl.isEmpty())
        QVERIFY(SetAcl(path, ACL_TYPE_ACCESS, initialAcl.constData()));
    if (!initialDefault.isEmpty())
        QVERIFY(SetAcl(path, ACL_TYPE_DEFAULT, initialDefault.constData()));

    // Expected: the old entries without the group's and the mask, plus one
    // rwx entry for the group and the mask recomputed (rwx now).
    const auto expectedFrom = [](QStringList entries) {
        // For example, for the row where the group has an entry, the access list {group:0:r--,
        // group::r--, mask::r--, other::---, user::rw-} is expected to become {group:0:rwx,
        // group::r--, mask::rwx, other::---, user::rw-}.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const QString &e) { return e.startsWith("group:0:") || e.startsWith("mask:"); }),
                      entries.end());
        entries << "group:0:rwx" << "mask::rwx";
        entries.sort();
        return entries;
    };
    // Expectations are taken from the ACL as it stands just before the call, so rows without an
    // initial ACL use whatever the mode from WriteFile or mkpath produced.
    const QStringList expectedAccess = expectedFrom(AclEntries(path, ACL_TYPE_ACCESS));
    // A directory without a default ACL starts one from its own entries.
    const QStringList oldDefault = directory ? AclEntries(path, ACL_TYPE_DEFAULT) : QStringList();
    const QStringList expectedDefault =
        expectedFrom(oldDefault.isEmpty() ? AclEntries(path, ACL_TYPE_ACCESS) : oldDefault);

    QString account;
    // The account is found by the same lookup that lookupAdministratorsGroup checks, which gives
    // the group of gid 0.
    QVERIFY(CAuthHelper::LookupAliasFromRid(QString(), kNtAuthority, 32, 544, account));
    VldResult error = RC_OK;
    LogCapture capture;
    // On success the error output must stay RC_OK and nothing may be logged.
    QVERIFY(CAuth::AddAccessRights(path, accountPrefix + account, CAuth::GENERIC_ALL_ACCESS, &error));
    QCOMPARE(error, RC_OK);
    QVERIFY(capture.lines().isEmpty());

    QCOMPARE(AclEntries(path, ACL_TYPE_ACCESS), expectedAccess);
    // Exactly one group 0 entry is allowed: the grant replaces the old entry rather than adding a
    // second one.
    QCOMPARE(AclEntries(path, ACL_TYPE_ACCESS).filter(QRegularExpression("^group:0:")).size(), 1);
    if (directory)
        QCOMPARE(AclEntries(path, ACL_TYPE_DEFAULT), expectedDefault);

    // Granting again changes nothing.
    QVERIFY(CAuth::AddAccessRights(path, account, CAuth::GENERIC_ALL_ACCESS));
    // After the second grant, made without an error output, the ACL must equal the one after the
    // first grant, so repeating the call neither adds entries nor changes the mask.
    QCOMPARE(AclEntries(path, ACL_TYPE_ACCESS), expectedAccess);
}

void TestFileHelpers::addAccessRightsFailures_data()
{
    QTest::addColumn<QString>("path"); // "@": folder with "file"
    QTest::addColumn<QString>("account");
    QTest::addColumn<VldResult>("expectedCode");
    QTest::addColumn<QString>("expectedLog");

    // The account is the group of gid 0, which exists, so the first two rows fail because of the
    // path alone.
    const QString root = GroupNameOfGid0();
    // The log text is matched literally, with the path in double quotes and two spaces before the
    // parenthesised code.
    QTest::newRow("missing file") << "@/missing.xml" << root << RC_FILE_NOT_FOUND
                                  << "error: get Dacl for \"@/missing.xml\"  (2)";
    QTest::newRow("path under a regular file") << "@/file/x.xml" << root << RC_FILE_NOT_FOUND
                                               << "error: get Dacl for \"@/file/x.xml\"  (20)";
    // An unknown group makes the call fail, yet the error output still holds RC_OK.
    QTest::newRow("unknown group") << "@/file" << "no-such-group-vld" << RC_OK
                                   << "error: get account \"no-such-group-vld\" (2)";
}

void TestFileHelpers::addAccessRightsFailures()
{
    QFETCH(QString, path);
    QFETCH(QString, account);
    QFETCH(VldResult, expectedCode);
    QFETCH(QString, expectedLog);

    const QString dir = scratch("rights");
    QVERIFY(WriteFile(dir + "/file", "x"));
    path.replace('@', dir);
    expectedLog.replace('@', dir);
    // The existing file's ACL is recorded first; no failing call may change it.
    const QStringList before = AclEntries(dir + "/file", ACL_TYPE_ACCESS);

    LogCapture capture;
    VldResult code = RC_OK;
    QVERIFY(!CAuth::AddAccessRights(path, account, CAuth::GENERIC_ALL_ACCESS, &code));
    QCOMPARE(code, expectedCode);
    // The second call, without an error output, must fail and log as well, which makes two lines
    // in total; only the first line's text is matched.
    QVERIFY(!CAuth::AddAccessRights(path, account, CAuth::GENERIC_ALL_ACCESS)); // no output wanted
    const QList<QByteArray> lines = capture.lines();
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.first().contains(" F /CAuth:") && lines.first().endsWith("/ " + expectedLog.toUtf8()),
             lines.first().constData());
    QCOMPARE(AclEntries(dir + "/file", ACL_TYPE_ACCESS), before);
}

// The checks cover an existing folder, a path that does not exist yet, a procfs link and an empty
// string; each must be reported as not FAT.
void TestFileHelpers::fatVolumeOnOtherFileSystems()
{
    // No FAT volume can be mounted here; the other file systems must not pass.
    QVERIFY(!IsFatVolume(m_root));
    QVERIFY(!IsFatVolume(m_root + "/not/yet/there.xml"));
    QVERIFY(!IsFatVolume("/proc/self"));
    QVERIFY(!IsFatVolume(QString()));
}

// ---- moving files ----------------------------------------------------------

void TestFileHelpers::moveFileReplacing_data()
{
    QTest::addColumn<bool>("sourceExists");
    QTest::addColumn<QString>("target"); // "@": the folder; source is "@/source"
    QTest::addColumn<QString>("targetKind");
    QTest::addColumn<int>("expectedError"); // 0: moved

    QTest::newRow("replaces an existing file") << true << "@/target" << "file" << 0;
    QTest::newRow("target missing") << true << "@/target" << "none" << 0;
    QTest::newRow("source missing") << false << "@/target" << "file" << ENOENT;
    QTest::newRow("target folder missing") << true << "@/nowhere/target" << "none" << ENOENT;
    // A target that is a folder containing files cannot be replaced.
    QTest::newRow("target is a folder with files") << true << "@/target" << "folder" << EISDIR;
}

// What may stand at a name in a folder others can write, and what opening
// it for us finds: never the target of a link, never a wait on a FIFO.
void TestFileHelpers::safeOpenRefuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("expectedErrno"); // 0: opens
    QTest::newRow("regular") << "regular" << 0 << 0;
    // A link at the name is refused with ELOOP unless FollowLink is given; with the flag, a link
    // to a regular file opens.
    QTest::newRow("link") << "link" << 0 << ELOOP;
    QTest::newRow("link, followed") << "link" << int(SafeFiles::FollowLink) << 0;
    // A FIFO is refused with EINVAL, even at the end of a followed link, rather than waited on.
    QTest::newRow("fifo") << "fifo" << 0 << EINVAL;
    QTest::newRow("fifo behind a followed link") << "fifo-link" << int(SafeFiles::FollowLink) << EINVAL;
    QTest::newRow("directory") << "directory" << 0 << EISDIR;
    QTest::newRow("missing") << "missing" << 0 << ENOENT;
}

void TestFileHelpers::safeOpenRefuses()
{
    QFETCH(QString, kind);
    QFETCH(int, flags);
    QFETCH(int, expectedErrno);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    const QString name = dir.filePath(QStringLiteral("name"));
    // The link target is read back at the end and must be unchanged, so opening in Append mode
    // writes nothing.
    QVERIFY(WriteFile(target, "content"));
    // The FIFO is created for every row. The "fifo" row moves it to the name, and "fifo-link"
    // points the name at it.
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    if (kind == QLatin1String("regular"))
        QVERIFY(WriteFile(name, "content"));
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(target, name));
    else if (kind == QLatin1String("fifo"))
        QVERIFY(QFile::rename(fifo, name));
    else if (kind == QLatin1String("fifo-link"))
        QVERIFY(QFile::link(fifo, name));
    else if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(name));

    // Each row is checked in both Read and Append mode with the same expected outcome.
    for (SafeFiles::Access access : {SafeFiles::Access::Read, SafeFiles::Access::Append}) {
        SafeFiles::NamedFile file(name);
        // errno is cleared so that, after a failure, the value seen is the one OpenRegular left.
        errno = 0;
        const bool opened = SafeFiles::OpenRegular(file, access, flags);
        QCOMPARE(opened, expectedErrno == 0);
        if (!opened)
            QCOMPARE(errno, expectedErrno);
        QCOMPARE(file.fileName(), name); // kept for messages, also when opened
    }
    QCOMPARE(ReadFile(target), QByteArray("content"));
}

void TestFileHelpers::privateFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("isPrivate");
    // A file owned by the caller, with one link and mode 0644, counts as private: others may read
    // it but not change it.
    QTest::newRow("ours, 0644") << "" << true;
    QTest::newRow("group may write") << "g+w" << false;
    QTest::newRow("others may write") << "o+w" << false;
    // A second hard link raises the link count to 2, which is enough to fail the check.
    QTest::newRow("second link") << "hardlink" << false;
    QTest::newRow("another owner") << "chown" << false;
}

void TestFileHelpers::privateFile()
{
    QFETCH(QString, change);
    QFETCH(bool, isPrivate);
    if (change == QLatin1String("chown") && geteuid() != 0)
        QSKIP("changing a file's owner needs root");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    QVERIFY(WriteFile(path, "x"));
    const QByteArray native = QFile::encodeName(path);
    QCOMPARE(chmod(native.constData(), 0644), 0);
    if (change == QLatin1String("g+w"))
        QCOMPARE(chmod(native.constData(), 0664), 0);
    else if (change == QLatin1String("o+w"))
        QCOMPARE(chmod(native.constData(), 0646), 0);
    else if (change == QLatin1String("hardlink"))
        QCOMPARE(link(native.constData(), QFile::encodeName(dir.filePath(QStringLiteral("other"))).constData()), 0);
    else if (change == QLatin1String("chown"))
        QCOMPARE(chown(native.constData(), 65534, 65534), 0);
    QFile file(path);
    // IsPrivateFile examines the file that is already open, so the file is opened first.
    QVERIFY(SafeFiles::OpenRegular(file, SafeFiles::Access::Read));
    QCOMPARE(SafeFiles::IsPrivateFile(file), isPrivate);
}

void TestFileHelpers::folderOpen_data()
{
    QTest::addColumn<QString>("path"); // below a private scratch folder
    QTest::addColumn<int>("problem");  // SafeFiles::Folder::Problem
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("needsRoot");
    using P = SafeFiles::Folder::Problem;
    QTest::newRow("own folder") << "own" << int(P::None) << "" << false;
    // The folder reached may be shared: its entries are checked one by one.
    QTest::newRow("writable by all, reached safely") << "open" << int(P::None) << "" << false;
    QTest::newRow("writable by the group, reached safely") << "group" << int(P::None) << "" << false;
    QTest::newRow("sticky, writable by all, ours") << "sticky" << int(P::None) << "" << false;
    // The final folder here belongs to another user. Being sticky, it is accepted like the
    // caller's own sticky folder.
    QTest::newRow("sticky, writable by all, another user's") << "theirsticky" << int(P::None) << "" << true;
    // "link" points to "own", so a link inside the caller's folder may be followed.
    QTest::newRow("through a link in an own folder") << "link/x" << int(P::None) << "" << false;
    QTest::newRow("up and down again") << "own/../own" << int(P::None) << "" << false;
    QTest::newRow("own entry of a sticky folder") << "sticky/own" << int(P::None) << "" << false;
    QTest::newRow("missing") << "none/x" << int(P::Missing) << "none" << false;
    QTest::newRow("a file on the way") << "file/x" << int(P::NotAFolder) << "file" << false;
    // "loop" points to itself. The problem is reported at the link, not below it.
    QTest::newRow("links without end") << "loop/x" << int(P::TooManyLinks) << "loop" << false;
    // When "x" is reached through a folder that the group may write to, "x" could be swapped by
    // someone else, so the problem is reported at "group/x". Opening "group" itself is accepted.
    QTest::newRow("in a folder the group may change") << "group/x" << int(P::Changeable) << "group/x" << false;
    QTest::newRow("in a folder writable by all") << "open/x" << int(P::Changeable) << "open/x" << false;
    QTest::newRow("in another user's folder") << "nobody/x" << int(P::Changeable) << "nobody/x" << true;
    // A sticky folder keeps out only entries that belong to the caller or to root; another user's
    // entry in it can still be replaced by that user.
    QTest::newRow("another user's entry of a sticky folder") << "sticky/theirs" << int(P::Changeable)
                                                             << "sticky/theirs" << true;
    // The problem is located at the link owned by the other user, not at its target "../own".
    QTest::newRow("another user's link in a sticky folder") << "sticky/link/x" << int(P::Changeable)
                                                            << "sticky/link" << true;
}

void TestFileHelpers::folderOpen()
{
    QFETCH(QString, path);
    QFETCH(int, problem);
    QFETCH(QString, where);
    QFETCH(bool, needsRoot);
    // Rows that need entries owned by another user are skipped when not running as root.
    if (needsRoot && geteuid() != 0)
        QSKIP("entries of another user need root to make");
    const QString root = scratch(QStringLiteral("folder"));
    QVERIFY(!root.isEmpty());
    auto native = [&](const char *name) { return Native(root + '/' + QLatin1String(name)); };
    // mkpath creates the parents, so "own/x" makes both "own" and "x".
    for (const char *name : {"own", "own/x", "group", "group/x", "open", "open/x", "nobody", "nobody/x", "sticky",
                             "sticky/own", "sticky/theirs", "theirsticky"})
        QVERIFY(QDir().mkpath(QFile::decodeName(native(name))));
    QVERIFY(WriteFile(root + "/file", "x"));
    QCOMPARE(chmod(native("group").constData(), 0775), 0);
    QCOMPARE(chmod(native("open").constData(), 0777), 0);
    QCOMPARE(chmod(native("sticky").constData(), 01777), 0);
    QCOMPARE(chmod(native("theirsticky").constData(), 01777), 0);
    QCOMPARE(symlink("own", native("link").constData()), 0);
    QCOMPARE(symlink("loop", native("loop").constData()), 0);
    if (geteuid() == 0) {
        QCOMPARE(chown(native("nobody").constData(), 65534, 65534), 0);
        QCOMPARE(chown(native("sticky/theirs").constData(), 65534, 65534), 0);
        QCOMPARE(chown(native("theirsticky").constData(), 65534, 65534), 0);
        // The link is made by root and handed to 65534 with lchown, which changes the owner of the
        // link itself rather than of its target.
        QCOMPARE(symlink("../own", native("sticky/link").constData()), 0);
        QCOMPARE(lchown(native("sticky/link").constData(), 65534, 65534), 0);
    }

    // The location output must stay empty when there is no problem.
    SafeFiles::Folder::Problem seen;
    QString at;
    const SafeFiles::Folder folder = SafeFiles::Folder::Open(root + '/' + path, &seen, &at);
    QCOMPARE(int(seen), problem);
    QCOMPARE(folder.IsOpen(), problem == int(SafeFiles::Folder::Problem::None));
    // For example, for "sticky/link/x" the expected location is <root>/sticky/link.
    QCOMPARE(at, where.isEmpty() ? QString() : root + '/' + where);
    if (folder.IsOpen()) {
        // Names are made in the folder that was checked.
        QFile made;
        // The file is created through the folder that was checked; the full-path check then
        // confirms it landed where the path points, for example under own/../own.
        QVERIFY(folder.CreateNew(made, QStringLiteral("made"), 0600));
        made.close();
        QVERIFY(QFile::exists(root + '/' + path + "/made"));
    }
}

void TestFileHelpers::createFreshReplacesWhatStandsThere()
{
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    const QString name = dir.filePath(QStringLiteral("name"));
    QVERIFY(WriteFile(victim, "precious"));
    // Each round plants a different thing at the name: a link to an existing file, a dangling link
    // or a FIFO.
    for (const QString &planted : {QStringLiteral("link"), QStringLiteral("dangling"), QStringLiteral("fifo")}) {
        // The previous round's file is removed so each round starts with only the planted entry.
        QFile::remove(name);
        if (planted == QLatin1String("link"))
            QVERIFY(QFile::link(victim, name));
        else if (planted == QLatin1String("dangling"))
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")), name));
        else
            QCOMPARE(mkfifo(QFile::encodeName(name).constData(), 0600), 0);
        SafeFiles::NamedFile file(name);
        // CreateFresh must replace whatever stands at the name. It must not write through a link,
        // block on a FIFO or fail.
        QVERIFY2(SafeFiles::CreateFresh(file, 0600), qPrintable(planted));
        QCOMPARE(file.write("new"), qint64(3));
        file.close();
        QCOMPARE(ReadFile(name), QByteArray("new"));
        QCOMPARE(ReadFile(victim), QByteArray("precious"));
        // A dangling link's target must not be created by the write.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("nothing"))));
        struct stat st;
        QCOMPARE(stat(QFile::encodeName(name).constData(), &st), 0);
        // The permission bits, including setuid, setgid and sticky, must be exactly the 0600 asked
        // for.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }
    QDir().mkdir(dir.filePath(QStringLiteral("folder")));
    SafeFiles::NamedFile folder(dir.filePath(QStringLiteral("folder")));
    // A folder at the name is not replaced; the call fails and the folder stays.
    QVERIFY(!SafeFiles::CreateFresh(folder, 0600));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
}

void TestFileHelpers::moveFileReplacing()
{
    QFETCH(bool, sourceExists);
    QFETCH(QString, target);
    QFETCH(QString, targetKind);
    QFETCH(int, expectedError);

    const QString dir = scratch("move");
    const QString source = dir + "/source";
    target.replace('@', dir);
    if (sourceExists)
        QVERIFY(WriteFile(source, "new content"));
    // "none" creates nothing at the target, and "folder" creates a folder that holds a file.
    if (targetKind == "file")
        QVERIFY(WriteFile(target, "old content"));
    if (targetKind == "folder")
        QVERIFY(QDir().mkpath(target) && WriteFile(target + "/inside", "x"));

    LogCapture capture;
    QCOMPARE(MoveFileReplacing(source, target), expectedError == 0);
    const QList<QByteArray> lines = capture.lines();
    if (expectedError == 0) {
        QCOMPARE(ReadFile(target), QByteArray("new content"));
        QVERIFY(!QFileInfo::exists(source));
        QVERIFY(lines.isEmpty());
        return;
    }
    // After a failure the source must exist exactly as before, and an old target file must keep
    // its content.
    QCOMPARE(QFileInfo::exists(source), sourceExists);
    if (targetKind == "file")
        QCOMPARE(ReadFile(target), QByteArray("old content"));
    QCOMPARE(lines.size(), 1);
    // The error number is written in hex without leading zeros; a value of 26 would appear as
    // "0x1a".
    const QByteArray text = "Unable to move file by error 0x" + QByteArray::number(expectedError, 16) +
                            ". sFrom==>sTo:'" + Native(source) + "' ==>'" + Native(target) + "'";
    QVERIFY2(lines.first().contains(" F /cmn_utils:") && lines.first().endsWith("/ " + text),
             lines.first().constData());
}

// ---- clock -----------------------------------------------------------------

void TestFileHelpers::extendTickCount32_data()
{
    QTest::addColumn<quint64>("stored");
    QTest::addColumn<uint>("tick");
    QTest::addColumn<quint64>("expected");

    QTest::newRow("first tick") << Q_UINT64_C(0) << 5u << Q_UINT64_C(5);
    // As long as the tick is not below the low 32 bits of the stored value, the rows expect the
    // high bits to be kept and the low bits replaced.
    QTest::newRow("counting up") << Q_UINT64_C(0x1000) << 0x2000u << Q_UINT64_C(0x2000);
    QTest::newRow("same tick") << Q_UINT64_C(0x2000) << 0x2000u << Q_UINT64_C(0x2000);
    QTest::newRow("up to the maximum") << Q_UINT64_C(0xfffffffe) << 0xffffffffu << Q_UINT64_C(0xffffffff);
    // A tick below the stored low 32 bits means the counter wrapped. With 0xfffffff0 stored and
    // 0x10 ticked, the high part goes from 0 to 1, which gives 0x100000010.
    QTest::newRow("maximum to zero wraps") << Q_UINT64_C(0xffffffff) << 0u << Q_UINT64_C(0x100000000);
    QTest::newRow("first wrap") << Q_UINT64_C(0xfffffff0) << 0x10u << Q_UINT64_C(0x100000010);
    // With 0x1fffffff0 stored, the low part 0xfffffff0 is above 5, so the high part goes from 1 to
    // 2, which gives 0x200000005.
    QTest::newRow("second wrap") << Q_UINT64_C(0x1fffffff0) << 0x5u << Q_UINT64_C(0x200000005);
    // With 0x300000010 stored, the low part 0x10 is not above 0x20, so the high part stays 3.
    QTest::newRow("after wraps, no new wrap") << Q_UINT64_C(0x300000010) << 0x20u << Q_UINT64_C(0x300000020);
}

void TestFileHelpers::extendTickCount32()
{
    QFETCH(quint64, stored);
    QFETCH(uint, tick);
    QFETCH(quint64, expected);
    QCOMPARE(quint64(ExtendTickCount32(stored, tick)), expected);
}

void TestFileHelpers::extendTickCount32KeepsCountingAcrossWraps()
{
    // A 32-bit counter sampled every 0x3000000 ms over three wraps: the
    // extended value equals the true elapsed time.
    uint64_t stored = 0;
    // The step 0x3000000 is far below 2^32, so at most one wrap falls between samples. The loop
    // runs 3·2^32 / (3·2^24) = 256 times.
    for (uint64_t elapsed = 0; elapsed < (uint64_t(3) << 32); elapsed += 0x3000000) {
        // The cast keeps only the low 32 bits, as a real 32-bit counter would show them.
        stored = ExtendTickCount32(stored, static_cast<uint32_t>(elapsed));
        QCOMPARE(stored, elapsed);
    }
}

void TestFileHelpers::tickCountIsMonotonicMilliseconds()
{
    // Milliseconds from CLOCK_MONOTONIC, with the nanoseconds truncated.
    const auto monotonicMs = [] {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
    };
    uint64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t before = monotonicMs();
        const uint64_t tick = GetTickCountMs();
        const uint64_t after = monotonicMs();
        // GetTickCountMs must lie between two readings of the monotonic clock in milliseconds,
        // which pins down both its clock and its unit. It must also never go down across the 1000
        // calls.
        QVERIFY(before <= tick && tick <= after);
        QVERIFY(tick >= previous);
        previous = tick;
    }
}

// ---- identifiers -----------------------------------------------------------

void TestFileHelpers::uuidText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("bytes in memory order")
        << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f") << "{00010203-0405-0607-0809-0a0b0c0d0e0f}";
    // Bytes are printed in memory order. No group is byte-swapped the way a little-endian GUID
    // layout would be.
    QTest::newRow("first groups not swapped")
        << QByteArray::fromHex("deadbeef0102030480ff00112233aabb") << "{deadbeef-0102-0304-80ff-00112233aabb}";
    QTest::newRow("example") << QByteArray::fromHex("1b4e28ba2fa111d2883fb9a761bde3fb")
                             << "{1b4e28ba-2fa1-11d2-883f-b9a761bde3fb}";
    QTest::newRow("all zero") << QByteArray(16, '\0') << "{00000000-0000-0000-0000-000000000000}";
    QTest::newRow("all ones") << QByteArray(16, '\xff') << "{ffffffff-ffff-ffff-ffff-ffffffffffff}";
}

void TestFileHelpers::uuidText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    // The 16 bytes of the row are passed as a raw pointer.
    QCOMPARE(FormatUuidText(reinterpret_cast<const uint8_t *>(bytes.constData())), expected);
}

void TestFileHelpers::createUuidText()
{
    // The pattern requires braces and lowercase hex in groups of 8-4-4-4-12.
    const QRegularExpression pattern("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString text = CreateUuidText();
        QVERIFY2(pattern.match(text).hasMatch(), qPrintable(text));
        seen.insert(text);
    }
    // All 200 texts must be distinct.
    QCOMPARE(seen.size(), 200);
}

// ---- stored passwords ------------------------------------------------------

void TestFileHelpers::passwordRoundTrip_data()
{
    QTest::addColumn<QString>("clearText");
    QTest::newRow("plain") << "secret";
    QTest::newRow("empty") << "";
    // Non-ASCII text must survive the round trip unchanged.
    QTest::newRow("non-ASCII") << QString::fromUtf8("p\xc3\xa4ss w\xc3\xb6rd \xe2\x9c\x93 \xe5\xaf\x86\xe7\xa0\x81");
    QTest::newRow("long") << QString(5000, 'k');
    QTest::newRow("control characters") << QString::fromUtf8("a\nb\tc\x01");
}

void TestFileHelpers::passwordRoundTrip()
{
    QFETCH(QString, clearText);
    // Each row gets a fresh config home, so the first ProtectPassword creates the key.
    useConfigHome("roundtrip");

    const QString blob = ProtectPassword(clearText);
    QVERIFY(!blob.isEmpty());
    QCOMPARE(UnprotectPassword(blob), clearText);
    // A fresh nonce each time: the same secret never gives the same text.
    const QString again = ProtectPassword(clearText);
    QVERIFY(again != blob);
    QCOMPARE(UnprotectPassword(again), clearText);
}

void TestFileHelpers::keyFileIsPrivate()
{
    const QString home = useConfigHome("private");
    // A umask of 0 during creation shows that the 0600 mode comes from the code, not from a umask
    // that hides wider bits. The old umask is restored right after.
    const mode_t saved = umask(0);
    const QString blob = ProtectPassword("secret");
    umask(saved);
    QVERIFY(!blob.isEmpty());

    struct stat info;
    QCOMPARE(lstat(Native(KeyPathIn(home)).constData(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(int(info.st_mode & 07777), 0600);
    QCOMPARE(info.st_uid, geteuid());
    // The key file is expected to hold exactly 32 bytes, and its folder to have mode 0700.
    QCOMPARE(int(info.st_size), 32);
    QCOMPARE(stat(Native(home + "/Vorlund Software").constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), 0700);
    // Only the key is left in the folder (no temporary file).
    QCOMPARE(QDir(home + "/Vorlund Software").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"password.key"});
}

void TestFileHelpers::unprotectRejects_data()
{
    QTest::addColumn<QString>("mutation");
    QTest::newRow("not Base64") << "text";
    QTest::newRow("empty text") << "empty";
    // The decoded blob is cut to 39 bytes, which the row calls shorter than nonce and tag
    // together.
    QTest::newRow("shorter than nonce and tag") << "short";
    QTest::newRow("nonce byte changed") << "flip:0";
    // The rows flip bit 0 of the byte at index 0, index 30 or the last index.
    QTest::newRow("tag byte changed") << "flip:30";
    QTest::newRow("last ciphertext byte changed") << "flip:-1";
    QTest::newRow("one byte cut off") << "cut";
    QTest::newRow("one byte added") << "add";
    QTest::newRow("random bytes") << "random";
}

void TestFileHelpers::unprotectRejects()
{
    QFETCH(QString, mutation);
    useConfigHome("rejects");
    const QString good = ProtectPassword("secret");
    QCOMPARE(UnprotectPassword(good), QStringLiteral("secret"));

    // The good blob is decoded to raw bytes so it can be altered and encoded again.
    QByteArray blob = QByteArray::fromBase64(good.toLatin1());
    QString text;
    if (mutation == "text") {
        text = QStringLiteral("not base64 at all!");
    } else if (mutation == "empty") {
        text = QString();
    } else if (mutation == "short") {
        text = QString::fromLatin1(blob.left(39).toBase64());
    } else if (mutation.startsWith("flip:")) {
        const int at = mutation.mid(5).toInt();
        // A negative index counts from the end, so -1 selects blob.size() - 1. XOR with 0x01 flips
        // the lowest bit.
        blob[at < 0 ? blob.size() + at : at] = char(blob.at(at < 0 ? blob.size() + at : at) ^ 0x01);
        text = QString::fromLatin1(blob.toBase64());
    } else if (mutation == "cut") {
        text = QString::fromLatin1(blob.left(blob.size() - 1).toBase64());
    } else if (mutation == "add") {
        text = QString::fromLatin1((blob + 'x').toBase64());
    } else {
        // Random bytes of the same length as a real blob leave only the content check to reject
        // them.
        QByteArray random(blob.size(), '\0');
        for (char &c : random)
            c = char(QRandomGenerator::global()->generate());
        text = QString::fromLatin1(random.toBase64());
    }
    // Every altered form must give an empty string, not garbage text.
    QCOMPARE(UnprotectPassword(text), QString());
}

void TestFileHelpers::blobOfAnotherKeyIsRejected()
{
    useConfigHome("user-a");
    const QString blobOfA = ProtectPassword("secret of a");
    QVERIFY(!blobOfA.isEmpty());

    // Another user: another config folder, another key.
    useConfigHome("user-b");
    // User B's key is created first, so the rejection comes from a mismatched key rather than a
    // missing one.
    QVERIFY(!ProtectPassword("secret of b").isEmpty());
    QCOMPARE(UnprotectPassword(blobOfA), QString());
}

void TestFileHelpers::unprotectCreatesNoKey()
{
    const QString home = useConfigHome("nokey");
    // 64 bytes of 'k' form well-formed Base64 of plausible length.
    QCOMPARE(UnprotectPassword(QString::fromLatin1(QByteArray(64, 'k').toBase64())), QString());
    // Unprotecting must not create the config folder, let alone a key.
    QVERIFY(!QFileInfo::exists(home));
}

void TestFileHelpers::keyFileRefused_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("readable by others") << "mode 0644" << QByteArray("mode is not 0600");
    // A read-only mode is refused too: the mode must be exactly 0600.
    QTest::newRow("read-only") << "mode 0400" << QByteArray("mode is not 0600");
    QTest::newRow("wrong size") << "truncate" << QByteArray("wrong size");
    // The reason for a link is the ELOOP message text.
    QTest::newRow("symbolic link") << "symlink" << QByteArray("Too many levels of symbolic links");
    QTest::newRow("a folder") << "folder" << QByteArray("not a regular file");
    QTest::newRow("owned by another user") << "chown" << QByteArray("not owned by the user");
}

void TestFileHelpers::keyFileRefused()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, reason);
    if (change == "chown" && geteuid() != 0)
        QSKIP("giving a file to another user needs root");

    const QString home = useConfigHome("refused");
    const QString blob = ProtectPassword("secret");
    QVERIFY(!blob.isEmpty());
    const QString key = KeyPathIn(home);
    const QByteArray nativeKey = Native(key);

    // The mode is parsed in octal, so "mode 0644" gives mid(5) = "0644", which is 0644.
    if (change.startsWith("mode "))
        QCOMPARE(chmod(nativeKey.constData(), mode_t(change.mid(5).toInt(nullptr, 8))), 0);
    else if (change == "truncate")
        QCOMPARE(truncate(nativeKey.constData(), 16), 0);
    else if (change == "symlink")
        QVERIFY(QFile::rename(key, key + ".real") && symlink("password.key.real", nativeKey.constData()) == 0);
    else if (change == "folder")
        QVERIFY(QFile::remove(key) && QDir().mkpath(key));
    else if (change == "chown")
        QCOMPARE(chown(nativeKey.constData(), getpwnam("nobody")->pw_uid, gid_t(-1)), 0);

    LogCapture capture;
    QCOMPARE(UnprotectPassword(blob), QString());
    // Nor is a refused key replaced by a new one.
    QCOMPARE(ProtectPassword("secret"), QString());
    const QList<QByteArray> lines = capture.lines();
    // One line comes from UnprotectPassword and one from ProtectPassword; only the first line's
    // reason is checked.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.first().contains(" F /cmn_utils:") &&
                 lines.first().endsWith("/ Password key file '" + nativeKey + "' refused: " + reason),
             lines.first().constData());
}

void TestFileHelpers::concurrentFirstUseSharesOneKey()
{
    useConfigHome("race");
    // Eight threads call ProtectPassword at once in a config home that has no key yet.
    const int writers = 8;
    std::vector<QString> blobs(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&blobs, i] { blobs[size_t(i)] = ProtectPassword(QStringLiteral("secret %1").arg(i)); });
    for (std::thread &thread : threads)
        thread.join();
    // Whoever won the race to create the key, every blob opens with the one key.
    for (int i = 0; i < writers; ++i)
        QCOMPARE(UnprotectPassword(blobs[size_t(i)]), QStringLiteral("secret %1").arg(i));
}

// QTEST_GUILESS_MAIN creates a QCoreApplication without a GUI and runs the slots of
// TestFileHelpers.
QTEST_GUILESS_MAIN(TestFileHelpers)

#include "test_filehelpers.moc"
