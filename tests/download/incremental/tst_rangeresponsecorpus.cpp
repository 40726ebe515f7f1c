#include "fuzz/rangeresponsecheck.h"

#include <QDirIterator>
#include <QFile>
#include <QtTest>

// Replays every input kept from fuzzing the range response parser (the minimized corpus
// and the inputs that once failed), so each stays a test of the normal build.
class tst_RangeResponseCorpus : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void tst_RangeResponseCorpus::replay_data()
{
    QTest::addColumn<QString>("path");

    const QString root = QStringLiteral(TOLVA_RANGERESPONSE_FUZZ_DIR);
    int rows = 0;
    for (const char *folder : { "corpus", "regressions" }) {
        QDirIterator it(root + QLatin1Char('/') + QLatin1String(folder), QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            QTest::newRow(qPrintable(QLatin1String(folder) + QLatin1Char('/') + it.fileName())) << path;
            ++rows;
        }
    }
    QVERIFY2(rows > 0, "the fuzzing corpus is missing");
}

void tst_RangeResponseCorpus::replay()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Aborts when a property fails; returning is the pass.
    checkRangeResponse(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
}

QTEST_GUILESS_MAIN(tst_RangeResponseCorpus)
#include "tst_rangeresponsecorpus.moc"
