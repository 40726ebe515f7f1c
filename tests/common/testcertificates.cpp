/*
 * Makes short-lived certificates for tests by running the openssl command line tool, with all
 * files kept in one folder under the names the caller gives. An authority must be made before the
 * servers it signs, since signing reads its .pem and .key from that folder. The readers then load
 * the results by the same names. When a make call returns false, error holds the reason.
 */
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

TestCertificates::TestCertificates(const QString &folder)
    : folder(folder)
{
}

bool TestCertificates::available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
}

bool TestCertificates::makeAuthority(const QString &name)
{
    // With -x509 the request is signed by its own key at once, which makes a root. -nodes leaves
    // the key without a passphrase, so nothing has to be typed when it is used later.
    return openssl({ QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                     QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"), path(name, ".key"), QStringLiteral("-out"),
                     path(name, ".pem"), QStringLiteral("-days"), QStringLiteral("1"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=%1 test authority").arg(name),
                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") });
}

bool TestCertificates::makeServer(const QString &name, const QString &authority,
                                  const QStringList &altNames, int validDays)
{
    const QString request = path(name, ".csr");
    const QString extensions = path(name, ".ext");
    QFile extensionFile(extensions);
    if (!extensionFile.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1").arg(extensions);
        return false;
    }
    // The alternative names are written as they come, so each needs openssl's type prefix, as in
    // DNS:localhost,IP:127.0.0.1.
    extensionFile.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName="
                        + altNames.join(QLatin1Char(',')).toUtf8() + '\n');
    // Closing flushes the buffer, so that openssl, a separate process, reads the complete
    // extensions.
    extensionFile.close();

    // The first run makes the key and the signing request, the second signs that request with the
    // authority's key; if the first fails, the second is skipped and its error stays. The mask
    // keeps the serial number within 31 bits and so never negative.
    return openssl({ QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                     QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                     QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"), path(name, ".key"), QStringLiteral("-out"), request,
                     QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(name) })
        && openssl({ QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                     QStringLiteral("-CA"), path(authority, ".pem"), QStringLiteral("-CAkey"),
                     path(authority, ".key"), QStringLiteral("-set_serial"),
                     QString::number(qHash(name) & 0x7fffffff), QStringLiteral("-days"),
                     QString::number(validDays), QStringLiteral("-extfile"), extensions,
                     QStringLiteral("-out"), path(name, ".pem") });
}

QByteArray TestCertificates::pem(const QString &name) const
{
    // A file that cannot be opened gives an empty array, from which certificate() makes a null
    // certificate.
    QFile file(pemPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestCertificates::pemPath(const QString &name) const
{
    return path(name, ".pem");
}

QSslCertificate TestCertificates::certificate(const QString &name) const
{
    return QSslCertificate(pem(name), QSsl::Pem);
}

QSslKey TestCertificates::privateKey(const QString &name) const
{
    QFile file(path(name, ".key"));
    if (!file.open(QIODevice::ReadOnly))
        return QSslKey();
    // The algorithm must be named to parse the key; Ec fits the prime256v1 keys made above.
    return QSslKey(file.readAll(), QSsl::Ec, QSsl::Pem);
}

bool TestCertificates::openssl(const QStringList &arguments)
{
    // A configuration of our own: every setting is on the command line, and the tool built for
    // Windows looks for its default configuration under C:\Program Files, which is not there.
    const QString configuration = path(QStringLiteral("openssl"), ".cnf");
    QFile configurationFile(configuration);
    // Written on the first run in this folder and reused by later ones.
    if (!configurationFile.exists()) {
        if (!configurationFile.open(QIODevice::WriteOnly)
            || configurationFile.write("[req]\ndistinguished_name = subject\n[subject]\n") < 0) {
            error = QStringLiteral("cannot write %1").arg(configuration);
            return false;
        }
        configurationFile.close();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set only in the child's copy of the environment, so the test process keeps its own.
    environment.insert(QStringLiteral("OPENSSL_CONF"), QDir::toNativeSeparators(configuration));

    QProcess process;
    process.setProcessEnvironment(environment);
    // Merges stderr into the output, so that the tool's complaints end up in error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // With its input closed, a tool that asks for something reads end of file instead of waiting
    // for an answer.
    process.closeWriteChannel();
    // The wait also fails if the tool could not be started. The output may then be empty, which is
    // why errorString() is added to the message.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        error = QStringLiteral("openssl %1: %2")
                        .arg(arguments.join(QLatin1Char(' ')),
                             QString::fromLocal8Bit(process.readAll()) + process.errorString());
        return false;
    }
    return true;
}

QString TestCertificates::path(const QString &name, const char *suffix) const
{
    return folder + QLatin1Char('/') + name + QLatin1String(suffix);
}
