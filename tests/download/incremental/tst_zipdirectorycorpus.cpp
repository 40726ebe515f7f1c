#include "fuzz/zipdirectorycheck.h"

#include <QDirIterator>
#include <QFile>
#include <QtTest>

// Replays every input kept from fuzzing the ZIP directory reader and the planner (the
// minimized corpus and the inputs that once failed), so each stays a test of the normal build.
class tst_ZipDirectoryCorpus : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void tst_ZipDirectoryCorpus::replay_data()
{
    QTest::addColumn<QString>("path");

    const QString root = QStringLiteral(TOLVA_ZIPDIRECTORY_FUZZ_DIR);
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

void tst_ZipDirectoryCorpus::replay()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const std::string problem =
            checkZipDirectory(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    QVERIFY2(problem.empty(), problem.c_str());
}

QTEST_GUILESS_MAIN(tst_ZipDirectoryCorpus)
#include "tst_zipdirectorycorpus.moc"
