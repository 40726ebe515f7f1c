#include "fuzz/chunkindexcheck.h"

#include <QDirIterator>
#include <QFile>
#include <QtTest>

// Replays every chunk index kept from fuzzing the index reader (the minimized corpus and the
// inputs that once failed), so each finding stays a regression test of the normal build.
class tst_ChunkIndexCorpus : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void tst_ChunkIndexCorpus::replay_data()
{
    QTest::addColumn<QString>("path");

    const QString root = QStringLiteral(TOLVA_CHUNKINDEX_FUZZ_DIR);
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

void tst_ChunkIndexCorpus::replay()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const std::string problem = checkChunkIndex(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                                size_t(bytes.size()));
    QVERIFY2(problem.empty(), problem.c_str());
}

QTEST_GUILESS_MAIN(tst_ChunkIndexCorpus)
#include "tst_chunkindexcorpus.moc"
