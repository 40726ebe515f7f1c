#include "fuzz/signaturecheck.h"

#include <QDirIterator>
#include <QFile>
#include <QtTest>

// Replays every signature file kept from fuzzing the signature check (the minimized corpus
// and the inputs that once failed), so each finding stays a regression test of the normal build.
class tst_SignatureCorpus : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void tst_SignatureCorpus::replay_data()
{
    QTest::addColumn<QString>("path");

    const QString root = QStringLiteral(TOLVA_SIGNATURE_FUZZ_DIR);
    int rows = 0;
    for (const char *folder : {"corpus", "regressions"}) {
        QDirIterator it(root + '/' + QLatin1String(folder), QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            QTest::newRow(qPrintable(QString::fromLatin1(folder) + '/' + it.fileName())) << path;
            ++rows;
        }
    }
    QVERIFY2(rows > 0, "the fuzzing corpus is missing");
}

void tst_SignatureCorpus::replay()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const std::string problem = checkSignatureFile(
            TOLVA_SIGNATURE_FUZZ_DIR, reinterpret_cast<const uint8_t *>(bytes.constData()),
            size_t(bytes.size()));
    QVERIFY2(problem.empty(), problem.c_str());
}

QTEST_GUILESS_MAIN(tst_SignatureCorpus)
#include "tst_signaturecorpus.moc"
