#pragma once

#include <QByteArray>
#include <QString>

// Everything the updater needs to know about where things are. The shipped program
// always uses defaults(), built from the build-time settings and the folders the
// framework reports; tests construct their own to sandbox a whole run.
struct UpdateSettings
{
    QString packageUrl;      // URL of the package to download
    QString tempFolder;      // receives the package and the previous installation (QDir::tempPath form)
    QString installFolder;   // the installation, in native separators
    QString desktopFolder;   // where the shortcuts go
    QString programFolder;   // the folder of the running program
    QString publicKey;       // minisign public key line ("RW..."); empty: packages are not verified
    QByteArray caCertificates; // PEM of the only CAs trusted for HTTPS; empty: the system's CAs

    static UpdateSettings defaults();
};
