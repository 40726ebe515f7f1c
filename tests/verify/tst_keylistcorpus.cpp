#include "keylistfuzz/keylistcheck.h"

#include <QDirIterator>
#include <QFile>
#include <QtTest>

// Replays every input kept from fuzzing the key list (the minimized corpus
// and the inputs that once failed), so each finding stays a regression test of the normal build.
class tst_KeyListCorpus : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void tst_KeyListCorpus::replay_data()
{
    QTest::addColumn<QString>("path");

    const QString root = QStringLiteral(TOLVA_KEYLIST_FUZZ_DIR);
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

void tst_KeyListCorpus::replay()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const std::string problem = checkKeyList(
            TOLVA_KEYLIST_FUZZ_DIR, reinterpret_cast<const uint8_t *>(bytes.constData()),
            size_t(bytes.size()));
    QVERIFY2(problem.empty(), problem.c_str());
}

QTEST_GUILESS_MAIN(tst_KeyListCorpus)
#include "tst_keylistcorpus.moc"
