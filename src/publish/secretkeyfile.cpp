/*
 * Reads a secret key file, after looking at its permissions. The order matters: read asks exposure
 * first and returns before opening a key that others can reach.
 */
#include "secretkeyfile.h"

#include <QFile>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace SecretKeyFile {

QString exposure(const QString &path)
{
#ifndef Q_OS_WIN
    struct stat info;
    // stat follows symbolic links, so the mode judged is that of the file the key is really read
    // from.
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    // Mode 640 leaves 040 here, which is reported as readable; 620 leaves 020, reported as
    // changeable. The owner's own bits never count.
    const mode_t exposed = info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    if (exposed == 0)
        return QString();
    const bool writable = exposed & (S_IWGRP | S_IWOTH);
    return QStringLiteral("the secret key %1 may be %2 by other users (mode %3): make it yours alone "
                          "(chmod 600 %1), and make a new key if someone may have copied it")
            .arg(path, writable ? QStringLiteral("read or changed") : QStringLiteral("read"))
            .arg(uint(info.st_mode & 07777), 3, 8, QLatin1Char('0'));
#else
    Q_UNUSED(path)
    return QString();
#endif
}

PublishStatus read(const QString &path, const MinisignSecretKey::PasswordSource &password,
                   std::optional<MinisignSecretKey> *key, QString *error)
{
    *error = exposure(path);
    if (!error->isEmpty())
        return PublishStatus::KeyExposed;
    QString why;
    *key = MinisignSecretKey::readFile(path, password, &why);
    // The optional decides between success and failure; the reason is used only when there is no
    // key.
    if (!*key) {
        *error = QStringLiteral("secret key %1: %2").arg(path, why);
        return PublishStatus::KeyError;
    }
    return PublishStatus::Published;
}

} // namespace SecretKeyFile
