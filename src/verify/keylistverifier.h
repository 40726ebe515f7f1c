#pragma once

#include "keylist.h"
#include "minisignkey.h"
#include "verificationresult.h"

#include <QByteArray>
#include <QList>

#include <optional>
#include <vector>

// Decides whether a key list may name the release keys: it must be signed by one of the root
// keys the updater was built with (which sign nothing else), and it must not be older than
// the newest list this installation has accepted.
class KeyListVerifier
{
public:
    // The root keys as minisign prints them ("RW..."). One that does not parse refuses every
    // list, as does an empty set.
    explicit KeyListVerifier(const QList<QByteArray> &rootKeyLines);

    bool hasValidKeys() const { return m_keyError.isEmpty(); }

    struct Result
    {
        VerificationResult verification; // Ok, or the refusal
        std::optional<KeyList> keyList;  // once proven
    };

    // highestSeenVersion: the version of the newest key list accepted so far, if any;
    // minimumVersion: the lowest this updater accepts in any case (its build's floor).
    Result verify(const QByteArray &keyListFile, const QByteArray &signatureFile,
                  std::optional<qint64> highestSeenVersion, qint64 minimumVersion = 0) const;

private:
    std::vector<MinisignKey> m_rootKeys;
    QString m_keyError;
};
