#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

// The normal test run's replay of the inputs kept from fuzzing a parser: the minimized corpus
// (corpus/) and the inputs that once failed (regressions/) below a fuzz folder, each a row of
// its own, so that every finding stays a regression test of the normal build. The check is the
// fuzz target's own: it returns what is wrong with the parser's handling of an input, or
// nothing.
class CorpusReplay : public QObject
{
    Q_OBJECT

public:
    using Check = std::function<std::string(const QByteArray &input)>;

    CorpusReplay(QString fuzzFolder, Check check);

    // The whole test program: replays fuzzFolder with check.
    static int run(int argc, char *argv[], const QString &fuzzFolder, const Check &check);

private slots:
    void replay_data();
    void replay();

private:
    QString folder;
    Check check;
};
