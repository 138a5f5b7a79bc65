// minisign signatures and the folder of trusted keys. The keys and
// signatures are made at test time by Debian's minisign, both algorithms:
// the default, which signs a BLAKE2b hash of the file ("ED"), and the legacy
// one (-l), which signs the file itself ("Ed").
#include "TestSupport.h"
#include "platform/Environment.h"
#include "platform/Minisign.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Minisign;

// Registers the status and problem enums with Qt's meta-type system for the test machinery.
Q_DECLARE_METATYPE(Minisign::KeysStatus)
Q_DECLARE_METATYPE(Minisign::KeysProblem)

namespace {

// Every fixture signature signs these exact bytes, and every check verifies against them.
const QByteArray kDescription = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<VorlundUpdates><Product name=\"Vorlund Home\"/></VorlundUpdates>\n";

// Lines without their line ends, and back.
QList<QByteArray> Lines(const QByteArray &text)
{
    // "a\nb\n" gives ["a", "b"], and so does "a\nb". With CR LF ends, each line keeps its CR.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray Join(const QList<QByteArray> &lines, const QByteArray &end = "\n")
{
    // Every line gets an end, the last one included: Join({"x", "y"}, "\r\n") is "x\r\ny\r\n".
    return lines.join(end) + end;
}

bool SetMode(const QString &path, mode_t mode)
{
    return chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool MakeFolder(const QString &path, mode_t mode = 0755)
{
    // chmod after mkpath sets the mode exactly, whatever the umask, even when the folder already
    // existed.
    return QDir().mkpath(path) && SetMode(path, mode);
}

bool PutFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
{
    return WriteFile(path, bytes) && SetMode(path, mode);
}

bool ChownToNobody(const QString &path)
{
    const struct passwd *nobody = getpwnam("nobody");
    // lchown changes a link itself, not what it points to. It returns false when there is no
    // nobody user.
    return nobody && lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

// Runs a tool; empty when it succeeded, else what went wrong.
QString Run(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    // Standard input is the null device, so a tool that asks for input gets end of file instead of
    // waiting.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    // A timeout, a crash or a nonzero exit all count as failure. The message holds the command,
    // its standard error and Qt's error text.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("%1 %2 failed: %3%4").arg(program, args.join(QLatin1Char(' ')),
                                                           QString::fromLocal8Bit(process.readAllStandardError()),
                                                           process.errorString());
    return QString();
}

// The files the folder tests lay out: the keys folder and the public keys.
struct Layout {
    QString base; // a private folder of ours
    QString keys; // base/keys, the folder loaded
    QByteArray keyA;
    QByteArray keyB;
};

// One row of the keys folder test. setUp lays out the files and returns false if any step failed;
// the other fields are the expected result.
struct FolderCase {
    const char *name;
    bool (*setUp)(const Layout &);
    KeysStatus status;
    KeysProblem problem;
    const char *problemPath; // below base ("" is base itself); nullptr: none
    const char *keyFiles;    // the names of the keys loaded, in order
    bool needsRoot;          // gives a file to another user
};

// Three groups of rows: loads that succeed, problems of a key file, and problems of the folder or
// of base above it.
const FolderCase kFolderCases[] = {
    {"folder missing", [](const Layout &) { return true; },
     KeysStatus::Ok, KeysProblem::None, nullptr, "", false},
    {"folder empty", [](const Layout &l) { return MakeFolder(l.keys); },
     KeysStatus::Ok, KeysProblem::None, nullptr, "", false},
    // The same key twice is fine; only "*.pub" counts, not hidden files.
    {"keys among other files",
     [](const Layout &l) {
         // Only names that end in ".pub" and do not start with a dot are loaded, in name order.
         // The same key under two names is loaded twice.
         return MakeFolder(l.keys) && PutFile(l.keys + "/b.pub", l.keyB) && PutFile(l.keys + "/a.pub", l.keyA)
             && PutFile(l.keys + "/a-again.pub", l.keyA) && PutFile(l.keys + "/README", "not a key\n")
             && PutFile(l.keys + "/.draft.pub", "not a key\n") && PutFile(l.keys + "/a.pub.orig", "not a key\n");
     },
     KeysStatus::Ok, KeysProblem::None, nullptr, "a-again.pub a.pub b.pub", false},
    {"folder is a link to a folder",
     [](const Layout &l) {
         // A link standing in for the folder itself is followed.
         return MakeFolder(l.base + "/real") && PutFile(l.base + "/real/a.pub", l.keyA)
             && QFile::link(l.base + "/real", l.keys);
     },
     KeysStatus::Ok, KeysProblem::None, nullptr, "a.pub", false},
    // Others may create entries there, but not move ours away.
    {"folder below a sticky folder that all may write to",
     [](const Layout &l) { return SetMode(l.base, 01777) && MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA); },
     KeysStatus::Ok, KeysProblem::None, nullptr, "a.pub", false},

    {"key malformed",
     [](const Layout &l) {
         // One broken key fails the whole load, and no keys are returned, a.pub included.
         return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA) && PutFile(l.keys + "/z.pub", "RWQ=\n");
     },
     KeysStatus::KeyMalformed, KeysProblem::BadFormat, "keys/z.pub", "", false},
    {"key too large",
     [](const Layout &l) {
         // The key line itself is intact; the 9000-byte comment makes the file too large.
         const QByteArray comment = "untrusted comment: " + QByteArray(9000, 'x');
         // Index 1 of Lines(keyA) is the Base64 key line.
         return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", Join({comment, Lines(l.keyA).at(1)}));
     },
     KeysStatus::KeyMalformed, KeysProblem::TooLarge, "keys/a.pub", "", false},
    {"key writable by the group",
     [](const Layout &l) { return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA, 0664); },
     KeysStatus::KeyUnsafe, KeysProblem::WritableByOthers, "keys/a.pub", "", false},
    {"key writable by others",
     [](const Layout &l) { return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA, 0646); },
     KeysStatus::KeyUnsafe, KeysProblem::WritableByOthers, "keys/a.pub", "", false},
    {"key writable through an ACL entry",
     [](const Layout &l) {
         // The file mode stays 0644; only the ACL entry gives nobody write access.
         return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA)
             && Run(QStringLiteral("setfacl"), {"-m", "u:nobody:rw", l.keys + "/a.pub"}, l.base).isEmpty();
     },
     KeysStatus::KeyUnsafe, KeysProblem::WritableByOthers, "keys/a.pub", "", false},
    {"key is a link to a key",
     [](const Layout &l) {
         // Unlike the folder, a key file may not be a symbolic link.
         return MakeFolder(l.keys) && PutFile(l.base + "/a.pub", l.keyA)
             && QFile::link(l.base + "/a.pub", l.keys + "/a.pub");
     },
     KeysStatus::KeyUnsafe, KeysProblem::SymbolicLink, "keys/a.pub", "", false},
    // Opening a FIFO must not wait for a writer.
    {"key is a FIFO",
     [](const Layout &l) {
         return MakeFolder(l.keys) && mkfifo(QFile::encodeName(l.keys + "/a.pub").constData(), 0644) == 0;
     },
     KeysStatus::KeyUnsafe, KeysProblem::NotARegularFile, "keys/a.pub", "", false},
    {"key is a folder",
     [](const Layout &l) { return MakeFolder(l.keys + "/a.pub"); },
     KeysStatus::KeyUnsafe, KeysProblem::NotARegularFile, "keys/a.pub", "", false},
    {"key owned by another user",
     [](const Layout &l) {
         // Runs only as root, the one user that can give a file away.
         return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA) && ChownToNobody(l.keys + "/a.pub");
     },
     KeysStatus::KeyUnsafe, KeysProblem::NotOwned, "keys/a.pub", "", true},

    {"folder writable by others",
     [](const Layout &l) { return MakeFolder(l.keys, 0757) && PutFile(l.keys + "/a.pub", l.keyA); },
     KeysStatus::FolderUnsafe, KeysProblem::WritableByOthers, "keys", "", false},
    {"folder writable by the group",
     [](const Layout &l) { return MakeFolder(l.keys, 0775) && PutFile(l.keys + "/a.pub", l.keyA); },
     KeysStatus::FolderUnsafe, KeysProblem::WritableByOthers, "keys", "", false},
    // The sticky bit keeps others from removing keys, not from adding them.
    {"folder sticky and writable by all",
     [](const Layout &l) { return MakeFolder(l.keys, 01777) && PutFile(l.keys + "/a.pub", l.keyA); },
     KeysStatus::FolderUnsafe, KeysProblem::WritableByOthers, "keys", "", false},
    {"folder owned by another user",
     [](const Layout &l) { return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA) && ChownToNobody(l.keys); },
     KeysStatus::FolderUnsafe, KeysProblem::NotOwned, "keys", "", true},
    {"folder is a file",
     [](const Layout &l) { return PutFile(l.keys, l.keyA); },
     KeysStatus::FolderUnsafe, KeysProblem::NotADirectory, "keys", "", false},
    {"folder is a link to nothing",
     [](const Layout &l) { return QFile::link(l.base + "/gone", l.keys); },
     KeysStatus::FolderUnsafe, KeysProblem::NotADirectory, "keys", "", false},
    // Whoever may write above the folder may swap it or remove it.
    {"folder below a folder others may write to",
     [](const Layout &l) { return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA) && SetMode(l.base, 0777); },
     KeysStatus::FolderUnsafe, KeysProblem::WritableByOthers, "", "", false},
    {"folder missing below a folder others may write to",
     [](const Layout &l) { return SetMode(l.base, 0777); },
     KeysStatus::FolderUnsafe, KeysProblem::WritableByOthers, "", "", false},
    {"folder below a folder of another user",
     [](const Layout &l) { return MakeFolder(l.keys) && PutFile(l.keys + "/a.pub", l.keyA) && ChownToNobody(l.base); },
     KeysStatus::FolderUnsafe, KeysProblem::NotOwned, "", "", true},
};

} // namespace

class TestMinisign : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Seconds since the epoch just before the signatures are made; the lower bound for their
    // timestamps.
    qint64 m_started = 0;
    QByteArray m_pubA, m_pubB, m_secretA;
    PublicKey m_keyA, m_keyB;
    // Signatures of kDescription.
    QByteArray m_hashed, m_legacy, m_byB, m_at1000, m_noTime;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // minisign in the fixture folder, signing "description" with key a or b.
    QString sign(const char *key, const QString &output, const QStringList &more = QStringList())
    {
        // Runs in the fixture folder, so the key and file names are relative.
        return Run(QStringLiteral("minisign"),
                   QStringList{"-S", "-s", QString::fromLatin1(key) + ".key", "-m", "description", "-x", output} + more,
                   m_dir.path());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        UseLogAndConfigDirsIn(m_dir);
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty(),
                 "minisign is not installed: run scripts/install-deps.sh");
        m_started = QDateTime::currentSecsSinceEpoch();
        for (const char *key : {"a", "b"}) {
            // -W makes a key without a password, so nothing is asked on standard input.
            const QString error = Run(QStringLiteral("minisign"),
                                      {"-G", "-W", "-p", QString::fromLatin1(key) + ".pub", "-s",
                                       QString::fromLatin1(key) + ".key"},
                                      m_dir.path());
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        QVERIFY(WriteFile(path("description"), kDescription));
        // -l makes the legacy signature. -t sets the trusted comment: one signature gets a
        // timestamp of 1000 and one gets none.
        const struct {
            const char *key;
            const char *output;
            QStringList more;
        } signatures[] = {
            {"a", "hashed.minisig", {}},
            {"a", "legacy.minisig", {"-l"}},
            {"b", "by-b.minisig", {}},
            {"a", "at-1000.minisig", {"-t", "timestamp:1000"}},
            {"a", "no-time.minisig", {"-t", "no time"}},
        };
        for (const auto &s : signatures) {
            const QString error = sign(s.key, QLatin1String(s.output), s.more);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        m_pubA = ReadFile(path("a.pub"));
        m_pubB = ReadFile(path("b.pub"));
        m_secretA = ReadFile(path("a.key"));
        m_hashed = ReadFile(path("hashed.minisig"));
        m_legacy = ReadFile(path("legacy.minisig"));
        m_byB = ReadFile(path("by-b.minisig"));
        m_at1000 = ReadFile(path("at-1000.minisig"));
        m_noTime = ReadFile(path("no-time.minisig"));
        QVERIFY(ParsePublicKey(m_pubA, &m_keyA));
        QVERIFY(ParsePublicKey(m_pubB, &m_keyB));
        // Verify reports this name as keyFile whenever a.pub's key verifies.
        m_keyA.file = QStringLiteral("a.pub");
        QVERIFY(m_keyA.keyId != m_keyB.keyId);
        // The fixtures are of the algorithms they are meant to be.
        QCOMPARE(QByteArray::fromBase64(Lines(m_hashed).at(1)).left(2), QByteArray("ED"));
        QCOMPARE(QByteArray::fromBase64(Lines(m_legacy).at(1)).left(2), QByteArray("Ed"));
    }

    void publicKeys_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        const QList<QByteArray> lines = Lines(m_pubA);
        // The decoded key is two algorithm bytes, eight bytes of key id and 32 of key, 42 bytes in
        // all; the short and long rows miss that by one.
        const QByteArray blob = QByteArray::fromBase64(lines.at(1));
        QTest::newRow("as minisign writes it") << m_pubA << true;
        QTest::newRow("CR LF line ends") << Join(lines, "\r\n") << true;
        QTest::newRow("no line end after the key") << lines.join('\n') << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("comment only") << lines.at(0) + "\n" << false;
        QTest::newRow("key only") << lines.at(1) + "\n" << false;
        // A trailing empty line is refused, while a missing final line end is accepted.
        QTest::newRow("empty line after the key") << m_pubA + "\n" << false;
        QTest::newRow("comment without its prefix") << Join({"minisign public key", lines.at(1)}) << false;
        QTest::newRow("NUL in the comment") << Join({lines.at(0) + QByteArray(1, '\0'), lines.at(1)}) << false;
        QTest::newRow("blank after the Base64") << Join({lines.at(0), lines.at(1) + " "}) << false;
        QTest::newRow("one byte short") << Join({lines.at(0), blob.left(41).toBase64()}) << false;
        QTest::newRow("one byte long") << Join({lines.at(0), (blob + "x").toBase64()}) << false;
        // A public key must be "Ed"; "ED" marks only hashed signatures.
        QTest::newRow("algorithm ED") << Join({lines.at(0), ("ED" + blob.mid(2)).toBase64()}) << false;
        // The mistake an operator makes: the secret key instead of the public one.
        QTest::newRow("secret key file") << m_secretA << false;
        QTest::newRow("signature file") << m_hashed << false;
    }

    void publicKeys()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        PublicKey key;
        QCOMPARE(ParsePublicKey(text, &key), valid);
        if (valid) {
            QCOMPARE(key.keyId, m_keyA.keyId);
            QCOMPARE(key.key, m_keyA.key);
        }
    }

    void keyIdIsPrintedAsMinisignPrintsIt()
    {
        // "untrusted comment: minisign public key 44B53BC2AC8F029F"
        const QByteArray comment = Lines(m_pubA).at(0);
        // The last word of the comment is the id as minisign prints it.
        QCOMPARE(KeyIdText(m_keyA.keyId).toLatin1(), comment.mid(comment.lastIndexOf(' ') + 1));
        // The eight bytes are read as a little-endian number and printed in hex without leading
        // zeros: 01 to 08 gives 0807060504030201, shown as 807060504030201.
        QCOMPARE(KeyIdText(QByteArray::fromHex("0102030405060708")), QStringLiteral("807060504030201"));
        // Any length other than eight bytes gives an empty string.
        QCOMPARE(KeyIdText(QByteArray("short")), QString());
    }

    void validSignatures_data()
    {
        QTest::addColumn<QByteArray>("signature");
        QTest::newRow("prehashed (ED)") << m_hashed;
        QTest::newRow("legacy (Ed)") << m_legacy;
        QTest::newRow("prehashed, CR LF line ends") << Join(Lines(m_hashed), "\r\n");
        QTest::newRow("legacy, no line end after the last line") << Lines(m_legacy).join('\n');
    }

    void validSignatures()
    {
        QFETCH(QByteArray, signature);
        // Key b is passed first, so the signature's key id, not the order of the list, picks a.
        const Verification valid = Verify(kDescription, signature, {m_keyB, m_keyA});
        QCOMPARE(valid.verdict, Verdict::Valid);
        QCOMPARE(valid.keyId, m_keyA.keyId);
        QCOMPARE(valid.keyFile, QStringLiteral("a.pub"));
        QVERIFY2(valid.trustedComment.startsWith("timestamp:")
                     && valid.trustedComment.contains(QLatin1String("\tfile:description")),
                 qPrintable(valid.trustedComment));
        // minisign's default trusted comment holds the time of signing.
        QVERIFY(valid.hasTimestamp);
        QVERIFY(valid.timestamp >= m_started && valid.timestamp <= QDateTime::currentSecsSinceEpoch());

        // Any change of the file, and only the file that was signed.
        for (int i : {0, kDescription.size() / 2, kDescription.size() - 1}) {
            QByteArray changed = kDescription;
            changed[i] = static_cast<char>(changed.at(i) ^ 0x20);
            QCOMPARE(Verify(changed, signature, {m_keyA}).verdict, Verdict::Mismatch);
        }
        // Adding a byte, removing one, or passing an empty file also gives Mismatch.
        QCOMPARE(Verify(kDescription + " ", signature, {m_keyA}).verdict, Verdict::Mismatch);
        QCOMPARE(Verify(kDescription.chopped(1), signature, {m_keyA}).verdict, Verdict::Mismatch);
        QCOMPARE(Verify(QByteArray(), signature, {m_keyA}).verdict, Verdict::Mismatch);
        // Nothing unauthenticated is handed out with a refusal.
        const Verification refused = Verify(kDescription + " ", signature, {m_keyA});
        QVERIFY(refused.trustedComment.isEmpty() && !refused.hasTimestamp && refused.keyFile.isEmpty());
    }

    void signatureOfAnotherKey()
    {
        const Verification unknown = Verify(kDescription, m_byB, {m_keyA});
        QCOMPARE(unknown.verdict, Verdict::UnknownKey);
        QCOMPARE(unknown.keyId, m_keyB.keyId);
        // An empty key list also gives UnknownKey.
        QCOMPARE(Verify(kDescription, m_byB, {}).verdict, Verdict::UnknownKey);
        QCOMPARE(Verify(kDescription, m_byB, {m_keyA, m_keyB}).verdict, Verdict::Valid);

        // A key that claims b's id is not b: the signature does not verify.
        const PublicKey impostor{m_keyB.keyId, m_keyA.key, QStringLiteral("impostor.pub")};
        QCOMPARE(Verify(kDescription, m_byB, {impostor}).verdict, Verdict::Mismatch);
        // Several keys under one id: the one that verifies counts.
        const Verification found = Verify(kDescription, m_byB, {impostor, m_keyB});
        QCOMPARE(found.verdict, Verdict::Valid);
        QCOMPARE(found.keyFile, m_keyB.file);
    }

    void changedTrustedComment()
    {
        // The signature of the file is intact; the global signature is not.
        QList<QByteArray> lines = Lines(m_hashed);
        QVERIFY(lines.at(2).startsWith("trusted comment: timestamp:"));
        // A new value, an added blank, and the last byte removed.
        for (const QByteArray &comment :
             {QByteArray("trusted comment: timestamp:9999999999"), lines.at(2) + " ", lines.at(2).chopped(1)}) {
            lines[2] = comment;
            QCOMPARE(Verify(kDescription, Join(lines), {m_keyA}).verdict, Verdict::Mismatch);
        }
        // A trusted comment of another signature by the same key, with its
        // global signature: that signs another file signature. (Not one of
        // the same file by the same algorithm: Ed25519 is deterministic, so
        // that file signature is the same and the pair is as good as new.)
        lines = Lines(m_hashed);
        const QList<QByteArray> other = Lines(m_legacy);
        lines[2] = other.at(2);
        lines[3] = other.at(3);
        QCOMPARE(Verify(kDescription, Join(lines), {m_keyA}).verdict, Verdict::Mismatch);
        // The untrusted comment is what its name says.
        lines = Lines(m_hashed);
        lines[0] = "untrusted comment: anything at all";
        QCOMPARE(Verify(kDescription, Join(lines), {m_keyA}).verdict, Verdict::Valid);
    }

    void malformedSignatures_data()
    {
        QTest::addColumn<QByteArray>("signature");
        const QList<QByteArray> l = Lines(m_hashed);
        const QByteArray blob = QByteArray::fromBase64(l.at(1));
        const QByteArray global = QByteArray::fromBase64(l.at(3));
        // The last Base64 digit before "=" carries two bits that must be 0.
        static const QByteArray kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        QByteArray leftOverBits = l.at(1);
        // The signature line decodes to 74 bytes, and 74 mod 3 = 2, so it ends in one "=" and the
        // digit before it carries two leftover bits.
        const int last = leftOverBits.indexOf('=') - 1;
        // A canonical digit there has an index that is a multiple of 4. Or-ing 1 makes the index
        // odd, which sets a leftover bit while the decoded bytes stay the same.
        leftOverBits[last] = kAlphabet.at(kAlphabet.indexOf(leftOverBits.at(last)) | 1);
        QByteArray foreign = l.at(1);
        // '*' is not a Base64 character.
        foreign[10] = '*';

        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("hello world\n");
        QTest::newRow("first half") << m_hashed.left(m_hashed.size() / 2);
        // The first three lines only: the global signature is missing.
        QTest::newRow("three lines") << Join(l.mid(0, 3));
        QTest::newRow("empty line after the last") << m_hashed + "\n";
        QTest::newRow("line after the last") << m_hashed + "appended\n";
        // CR alone is not a line end.
        QTest::newRow("line ends CR alone") << Join(l, "\r");
        QTest::newRow("lines in another order") << Join({l.at(0), l.at(2), l.at(1), l.at(3)});
        QTest::newRow("untrusted comment without its prefix") << Join({"comment: x", l.at(1), l.at(2), l.at(3)});
        QTest::newRow("trusted comment without its prefix")
            << Join({l.at(0), l.at(1), l.at(2).mid(8), l.at(3)});
        QTest::newRow("NUL in the untrusted comment")
            << Join({l.at(0) + QByteArray(1, '\0') + "x", l.at(1), l.at(2), l.at(3)});
        // Each line is otherwise well formed; only the size of the file is out of bounds.
        QTest::newRow("larger than 8 KiB") << Join({l.at(0) + QByteArray(9000, 'x'), l.at(1), l.at(2), l.at(3)});
        QTest::newRow("foreign character in the Base64") << Join({l.at(0), foreign, l.at(2), l.at(3)});
        QTest::newRow("blank after the Base64") << Join({l.at(0), l.at(1) + " ", l.at(2), l.at(3)});
        QTest::newRow("Base64 without padding") << Join({l.at(0), l.at(1).chopped(1), l.at(2), l.at(3)});
        QTest::newRow("Base64 with bits left over") << Join({l.at(0), leftOverBits, l.at(2), l.at(3)});
        // 73 bytes instead of 74.
        QTest::newRow("signature one byte short") << Join({l.at(0), blob.chopped(1).toBase64(), l.at(2), l.at(3)});
        QTest::newRow("signature one byte long") << Join({l.at(0), (blob + "x").toBase64(), l.at(2), l.at(3)});
        QTest::newRow("global signature one byte short")
            << Join({l.at(0), l.at(1), l.at(2), global.chopped(1).toBase64()});
        // An empty last line leaves no global signature to check.
        QTest::newRow("global signature empty") << Join({l.at(0), l.at(1), l.at(2), ""});
        QTest::newRow("unknown algorithm")
            << Join({l.at(0), ("Xd" + blob.mid(2)).toBase64(), l.at(2), l.at(3)});
        // A public key file is not a signature file.
        QTest::newRow("public key file") << m_pubA;
    }

    void malformedSignatures()
    {
        QFETCH(QByteArray, signature);
        const Verification result = Verify(kDescription, signature, {m_keyA});
        QCOMPARE(result.verdict, Verdict::Malformed);
        // No key id is reported for a file that could not be read.
        QVERIFY(result.keyId.isEmpty());
    }

    // Every cut of a signature file and every flipped bit after its first
    // line is refused; under the sanitizers this also shows that no length
    // makes the reader step outside the text.
    void damagedSignaturesAreNeverValid_data()
    {
        QTest::addColumn<QByteArray>("signature");
        QTest::newRow("LF") << m_legacy;
        QTest::newRow("CR LF") << Join(Lines(m_legacy), "\r\n");
    }

    void damagedSignaturesAreNeverValid()
    {
        QFETCH(QByteArray, signature);
        // The only prefix that verifies is the whole file without its final line end.
        const int lineEnd = signature.endsWith("\r\n") ? 2 : 1;
        for (int size = 0; size < signature.size(); ++size) {
            const Verdict verdict = Verify(kDescription, signature.left(size), {m_keyA}).verdict;
            // For LF, the prefix of size - 1 drops the final LF and is Valid. For CR LF, size - 2
            // drops both bytes, while size - 1 ends in a lone CR and is Malformed.
            const Verdict expected = size == signature.size() - lineEnd ? Verdict::Valid : Verdict::Malformed;
            QVERIFY2(verdict == expected, qPrintable(QStringLiteral("cut after %1 bytes").arg(size)));
        }
        // Starts after the untrusted comment line, which no signature covers. A flip may give
        // Malformed or Mismatch, but never Valid.
        for (int i = signature.indexOf('\n') + 1; i < signature.size(); ++i) {
            // A low, a middle and a high bit of each byte.
            for (char bit : {0x01, 0x04, 0x40}) {
                QByteArray damaged = signature;
                damaged[i] = static_cast<char>(damaged.at(i) ^ bit);
                QVERIFY2(Verify(kDescription, damaged, {m_keyA}).verdict != Verdict::Valid,
                         qPrintable(QStringLiteral("byte %1 ^ %2").arg(i).arg(int(bit))));
            }
        }
    }

    void timestamps_data()
    {
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<bool>("found");
        QTest::addColumn<qint64>("timestamp");
        // The rows expect "timestamp:" to start a tab-separated field, to be followed only by
        // decimal digits that fit in a qint64, and to appear once.
        QTest::newRow("minisign's default") << QByteArray("timestamp:1797141043\tfile:f.txt\thashed") << true
                                            << qint64(1797141043);
        QTest::newRow("alone") << QByteArray("timestamp:1000") << true << qint64(1000);
        QTest::newRow("not the first field") << QByteArray("file:f.txt\ttimestamp:7") << true << qint64(7);
        QTest::newRow("zero") << QByteArray("timestamp:0") << true << qint64(0);
        QTest::newRow("leading zeros") << QByteArray("timestamp:0042") << true << qint64(42);
        QTest::newRow("largest") << QByteArray("timestamp:9223372036854775807") << true
                                 << std::numeric_limits<qint64>::max();
        // One above the qint64 maximum.
        QTest::newRow("too large") << QByteArray("timestamp:9223372036854775808") << false << qint64(0);
        QTest::newRow("far too large") << QByteArray("timestamp:99999999999999999999999") << false << qint64(0);
        QTest::newRow("none") << QByteArray("no time") << false << qint64(0);
        QTest::newRow("empty comment") << QByteArray() << false << qint64(0);
        QTest::newRow("no digits") << QByteArray("timestamp:") << false << qint64(0);
        QTest::newRow("negative") << QByteArray("timestamp:-5") << false << qint64(0);
        QTest::newRow("plus sign") << QByteArray("timestamp:+5") << false << qint64(0);
        QTest::newRow("blank before") << QByteArray("timestamp: 5") << false << qint64(0);
        QTest::newRow("blank after") << QByteArray("timestamp:5 \tfile:f") << false << qint64(0);
        QTest::newRow("letters after") << QByteArray("timestamp:5s") << false << qint64(0);
        QTest::newRow("in another word") << QByteArray("file:timestamp:5") << false << qint64(0);
        QTest::newRow("upper case") << QByteArray("Timestamp:5") << false << qint64(0);
        QTest::newRow("two of them") << QByteArray("timestamp:5\ttimestamp:5") << false << qint64(0);
        QTest::newRow("blank separated") << QByteArray("timestamp:5 file:f") << false << qint64(0);
    }

    void timestamps()
    {
        QFETCH(QByteArray, comment);
        QFETCH(bool, found);
        QFETCH(qint64, timestamp);
        // -1 shows whether ParseTimestamp wrote the value: it must stay -1 when nothing was found.
        qint64 parsed = -1;
        QCOMPARE(ParseTimestamp(comment, &parsed), found);
        QCOMPARE(parsed, found ? timestamp : qint64(-1));
    }

    void timestampsOfSignedComments()
    {
        const Verification at1000 = Verify(kDescription, m_at1000, {m_keyA});
        QCOMPARE(at1000.verdict, Verdict::Valid);
        QVERIFY(at1000.hasTimestamp);
        QCOMPARE(at1000.timestamp, qint64(1000));
        // The comment is returned as signed, with no fields added.
        QCOMPARE(at1000.trustedComment, QStringLiteral("timestamp:1000"));

        const Verification noTime = Verify(kDescription, m_noTime, {m_keyA});
        QCOMPARE(noTime.verdict, Verdict::Valid);
        QVERIFY(!noTime.hasTimestamp);
        // Without a timestamp, the value is 0.
        QCOMPARE(noTime.timestamp, qint64(0));
        QCOMPARE(noTime.trustedComment, QStringLiteral("no time"));
    }

    void keysFolder_data()
    {
        QTest::addColumn<int>("row");
        // Rows are indexes into kFolderCases, whose entries hold a function pointer.
        for (int row = 0; row < int(sizeof kFolderCases / sizeof *kFolderCases); ++row)
            QTest::newRow(kFolderCases[row].name) << row;
    }

    void keysFolder()
    {
        QFETCH(int, row);
        const FolderCase &c = kFolderCases[row];
        if (c.needsRoot && geteuid() != 0)
            QSKIP("gives a file to another user: needs root");
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // Expected paths are built from the canonical folder, so they match even when the
        // temporary folder is reached through a link.
        const QString base = QFileInfo(scratch.path()).canonicalFilePath();
        const Layout layout{base, base + "/keys", m_pubA, m_pubB};
        QVERIFY(c.setUp(layout));

        const TrustedKeys loaded = LoadTrustedKeys(layout.keys);
        QCOMPARE(loaded.status, c.status);
        QCOMPARE(loaded.problem, c.problem);
        // The path "" names base itself, since cleanPath drops the trailing slash.
        QCOMPARE(loaded.path, c.problemPath ? QDir::cleanPath(base + "/" + c.problemPath) : QString());
        QStringList files;
        for (const PublicKey &key : loaded.keys)
            files << QFileInfo(key.file).fileName();
        QCOMPARE(files.join(' '), QString::fromLatin1(c.keyFiles));

        // The keys loaded are the ones minisign made.
        if (files.contains("a.pub")) {
            const Verification valid = Verify(kDescription, m_hashed, loaded.keys);
            QCOMPARE(valid.verdict, Verdict::Valid);
            // keyFile is a full path below the folder the load used.
            QVERIFY(valid.keyFile.startsWith(loaded.folder + "/"));
        }
    }

    void keysFolderNamedByNothing()
    {
        // An empty name is refused as not a directory, rather than being read as the current
        // folder.
        const TrustedKeys loaded = LoadTrustedKeys(QString());
        QCOMPARE(loaded.status, KeysStatus::FolderUnsafe);
        QCOMPARE(loaded.problem, KeysProblem::NotADirectory);
    }

    void keysFolderFromTheEnvironment()
    {
        const QByteArray saved = qgetenv("VORLUND_TRUSTED_KEYS_DIR");
        const bool wasSet = qEnvironmentVariableIsSet("VORLUND_TRUSTED_KEYS_DIR");
        qunsetenv("VORLUND_TRUSTED_KEYS_DIR");
        const QString unset = GetTrustedKeysDir();
        qputenv("VORLUND_TRUSTED_KEYS_DIR", "");
        const QString empty = GetTrustedKeysDir();
        qputenv("VORLUND_TRUSTED_KEYS_DIR", "/srv/keys");
        const QString set = GetTrustedKeysDir();
        // Restored before any comparison, so a failing check cannot leave the variable changed for
        // later tests.
        if (wasSet)
            qputenv("VORLUND_TRUSTED_KEYS_DIR", saved);
        else
            qunsetenv("VORLUND_TRUSTED_KEYS_DIR");
        QCOMPARE(unset, QStringLiteral("/etc/vorlund/trusted-keys"));
        // An empty value counts as unset and gives the default folder.
        QCOMPARE(empty, unset);
        QCOMPARE(set, QStringLiteral("/srv/keys"));
    }
};

QTEST_GUILESS_MAIN(TestMinisign)
#include "test_minisign.moc"
