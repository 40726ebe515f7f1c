#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

// Certificate authorities and server certificates made by the openssl tool at test time,
// in a folder the caller owns: <name>.pem and <name>.key for each.
class TestCertificates
{
public:
    explicit TestCertificates(const QString &folder);

    static bool available();

    // A self-signed authority, valid for a day.
    bool makeAuthority(const QString &name);

    // A server certificate issued by authority for the given subject alternative names
    // ("IP:127.0.0.1", "DNS:localhost"). A negative validDays makes one that has expired.
    bool makeServer(const QString &name, const QString &authority, const QStringList &altNames,
                    int validDays = 1);

    QByteArray pem(const QString &name) const;
    QString pemPath(const QString &name) const;
    QSslCertificate certificate(const QString &name) const;
    QSslKey privateKey(const QString &name) const;

    QString errorString() const { return error; }

private:
    bool openssl(const QStringList &arguments);
    QString path(const QString &name, const char *suffix) const;

    QString folder;
    QString error;
};
