#include "corpusreplay.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

CorpusReplay::CorpusReplay(QString fuzzFolder, Check check)
    : folder(std::move(fuzzFolder)), check(std::move(check))
{
}

int CorpusReplay::run(int argc, char *argv[], const QString &fuzzFolder, const Check &check)
{
    QCoreApplication app(argc, argv);
    CorpusReplay replay(fuzzFolder, check);
    return QTest::qExec(&replay, argc, argv);
}

void CorpusReplay::replay_data()
{
    QTest::addColumn<QString>("path");

    int rows = 0;
    for (const char *kept : { "corpus", "regressions" }) {
        QDirIterator it(folder + QLatin1Char('/') + QLatin1String(kept), QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            QTest::newRow(qPrintable(QLatin1String(kept) + QLatin1Char('/') + it.fileName())) << path;
            ++rows;
        }
    }
    QVERIFY2(rows > 0, qPrintable(QStringLiteral("the fuzzing corpus is missing in ") + folder));
}

void CorpusReplay::replay()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const std::string problem = check(file.readAll());
    QVERIFY2(problem.empty(), problem.c_str());
}
