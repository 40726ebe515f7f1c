#pragma once

#include <QList>
#include <QByteArray>
#include <QString>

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
    QByteArray caCertificates; // PEM of the only CAs trusted for HTTPS; empty: the system's CAs

    // A download that receives no byte for this long has stalled and is tried again.
    int stallTimeoutMs = 30000;
    // The waits before the automatic tries that follow a transient download failure, in
    // order; their number is the number of automatic tries in one round.
    QList<int> retryDelaysMs = { 1000, 2000, 4000, 8000, 16000 };

    static UpdateSettings defaults();

    // What a build compiles in; the installation folder may start with "~/".
    struct BuildValues
    {
        QString packageUrl;
        QString installFolder;
        QString publicKey;
        QByteArray caCertificates;
    };
    // The settings of a run with these build values on this system: the folders the
    // framework reports, the installation folder's "~/" resolved to the home folder.
    static UpdateSettings fromBuildValues(const BuildValues &values);

    // The folder every step of a run uses for temporary files: the one the framework
    // reports, created when it is missing; the program's folder + "/tmp" when there is
    // none or it cannot be created.
    static QString resolveTempFolder(const QString &reported, const QString &programFolder);
};
