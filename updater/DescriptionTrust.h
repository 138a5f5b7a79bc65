#pragma once
// Whether a signed updates description may be used: its signature checked
// against the administrator's trusted keys, and its signing time against the
// newest one accepted before. Values in, a verdict out; reading the files
// and remembering the time are the caller's.
#include <QByteArray>
#include <QList>
#include <QString>

#include "platform/Minisign.h"

struct SignatureCheck {
    QByteArray description;      // the very bytes that will be parsed
    bool signatureRead = false;  // false: there was no signature to read
    QByteArray signature;
    qint64 newestAccepted = 0;   // signing time, seconds since 1970; 0: none yet
    QString shownName;           // the description, as messages name it
    QString shownSignature;      // its signature, likewise
};

struct TrustVerdict {
    bool accepted = false;
    QString refusal;             // the one line that says why not
    qint64 signedAt = 0;         // when accepted
};

TrustVerdict CheckSignature(const SignatureCheck &check, const QList<Minisign::PublicKey> &keys);

// The signature lies beside the description: the address (or file name)
// with ".minisig" added to its path; a query stays a query.
QString SignatureUrlOf(const QString &descriptionUrl);
QString SignatureFileOf(const QString &descriptionFile);
