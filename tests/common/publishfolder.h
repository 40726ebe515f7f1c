#pragma once

#include <QString>

// Publishes folder into out with the publishing tool's own code, as a vendor's run of it does;
// with a secret key (minisign's file, without a password) it signs the package and its index.
// False, with the tool's reason as a warning, when it does not publish.
bool publishFolder(const QString &folder, const QString &out, const QString &secretKey = QString());
