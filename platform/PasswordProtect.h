#pragma once
// Stored secrets bound to the current user: authenticated encryption with a
// per-user random key kept in a 0600 file in the user's config folder.
// Text form: Base64 of nonce + ciphertext.
#include <QString>

// Empty text for non-Base64 input, a tampered blob or another user's blob.
QString UnprotectPassword(const QString &text);
// Empty text when no key could be made or stored.
QString ProtectPassword(const QString &clearText);
