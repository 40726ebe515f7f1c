#pragma once

#include <QString>
#include <QStringList>

// Publishes folder into out with the publishing tool's own code, as a vendor's run of it does;
// with a secret key (minisign's file, without a password) it signs the package and its index,
// and with earlier releases (their output folders) it writes the deltas from them.
// False, with the tool's reason as a warning, when it does not publish.
bool publishFolder(const QString &folder, const QString &out, const QString &secretKey = QString(),
                   const QStringList &previous = QStringList());
