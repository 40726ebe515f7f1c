#pragma once

#include <QList>
#include <QByteArray>
#include <QString>
#include <QStringList>

// Everything the updater needs to know about where things are and how patiently it waits.
// The shipped program always uses defaults(), built from the build-time settings and the
// folders the framework reports; tests construct their own to sandbox a whole run.
//
// defaults() is not part of the library: every program links it from the object library
// tolvaupdate_buildsettings (src/settings/updatesettingsdefaults.cpp), the one place that reads
// the generated buildsettings.h.
struct UpdateSettings
{
    QString packageUrl;      // URL of the package to download
    QString tempFolder;      // receives the package and the previous installation (QDir::tempPath form)
    QString installFolder;   // the installation, in native separators
    QString desktopFolder;   // where the shortcuts go
    QString programFolder;   // the folder of the running program
    QString publicKey;       // minisign public key line ("RW..."); empty: packages are not verified
    // minisign public keys that sign the key list (Tolva.keys) naming the release keys; when
    // there are any, the key list decides which keys may sign packages and publicKey is not used.
    QStringList rootKeys;
    QString product;          // a signature must name this product; empty: any
    QString channel;          // a signature must name this channel; empty: any
    bool requireExpiry = false; // a signature must carry an expiry
    bool requireVersion = false; // a signature must carry a release version
    QByteArray caCertificates; // PEM of the only CAs trusted for HTTPS; empty: the system's CAs
    // With a key: the oldest signed timestamp accepted while the installation records none.
    qint64 minimumTimestamp = 0;
    // With root keys: the lowest key list version accepted, also while the installation
    // records none.
    qint64 minimumKeysVersion = 0;

    // A download that receives no byte for this long has stalled and is tried again.
    int stallTimeoutMs = 30000;
    // So has one that brings fewer than minimumBytesPerSecond over rateWindowMs: a trickle of a
    // byte now and then would restart the stall time-out for ever.
    qint64 minimumBytesPerSecond = 1024;
    int rateWindowMs = 60000;
    // The small files of bounded size (the signature, the key list and its signature, the chunk
    // index and its signature): each request must end within this.
    int smallFileDeadlineMs = 60000;
    // The waits before the automatic tries that follow a transient download failure, in
    // order; their number is the number of automatic tries in one round.
    QList<int> retryDelaysMs = { 1000, 2000, 4000, 8000, 16000 };

    // Whether the staged files are written to the disk before the swap; off only in a test
    // build, to measure what that costs.
    bool flushStagedFiles = true;

    static UpdateSettings defaults();

    // Whether every package must be proven by a signature: with a public key or root keys.
    bool verifiesPackages() const { return !publicKey.isEmpty() || !rootKeys.isEmpty(); }

    // What a build compiles in; the installation folder may start with "~/".
    struct BuildValues
    {
        QString packageUrl;
        QString installFolder;
        QString publicKey;
        QByteArray caCertificates;
        QString rootKeys; // separated by white space or semicolons
        QString product;
        QString channel;
        bool requireExpiry = false;
        bool requireVersion = false;
        qint64 minimumTimestamp = 0;
        qint64 minimumKeysVersion = 0;
    };
    // The settings of a run with these build values on this system: the folders the
    // framework reports, the installation folder's "~/" resolved to the home folder.
    static UpdateSettings fromBuildValues(const BuildValues &values);

    // The folder every step of a run uses for temporary files: the one the framework
    // reports, created when it is missing; the program's folder + "/tmp" when there is
    // none or it cannot be created. Where the reported folder is shared with other users
    // (others may write it, like /tmp), a folder of this user's own inside it, only this
    // user may write ("tolva-update-<uid>"); one of that name that is not (a link, another
    // user's, writable by others) is refused, and the program's folder is used.
    static QString resolveTempFolder(const QString &reported, const QString &programFolder);
};
