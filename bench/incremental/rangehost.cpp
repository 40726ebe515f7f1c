// Serves one file at /Tolva.zip on 127.0.0.1 as a kind of host, for the incremental update
// benchmark: by its answer to a request for several ranges, a multipart body, the whole file,
// the first range only, a multipart body of bare LF lines, or 501. The last three are hosts
// nginx cannot stand in for; all five, unlike nginx, can share one rate among all connections,
// as a line does.
//
// Usage: rangehost FILE multipart|whole|first-range|bare-lf|501 [BYTES_PER_SECOND_SHARED]
// Prints the port it listens on. Each line "counters" read on stdin is answered with
// "requests N bytes B": the requests and body bytes since the line before.
#include "rangefileserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QHash<QString, RangeFileServer::SeveralRanges> kinds = {
        { QStringLiteral("multipart"), RangeFileServer::SeveralRanges::Multipart },
        { QStringLiteral("whole"), RangeFileServer::SeveralRanges::WholeFile },
        { QStringLiteral("first-range"), RangeFileServer::SeveralRanges::FirstRangeOnly },
        { QStringLiteral("bare-lf"), RangeFileServer::SeveralRanges::MultipartBareLf },
        { QStringLiteral("501"), RangeFileServer::SeveralRanges::NotImplemented501 },
    };
    if (arguments.size() < 3 || arguments.size() > 4 || !kinds.contains(arguments.at(2))) {
        QTextStream(stderr) << "usage: rangehost FILE multipart|whole|first-range|bare-lf|501 [BYTES_PER_SECOND]\n";
        return 2;
    }
    QFile file(arguments.at(1));
    if (!file.open(QIODevice::ReadOnly)) {
        QTextStream(stderr) << "cannot read " << arguments.at(1) << '\n';
        return 1;
    }

    RangeFileServer server;
    server.setFile(QStringLiteral("/Tolva.zip"), file.readAll());
    server.setSeveralRanges(kinds.value(arguments.at(2)));
    if (arguments.size() == 4)
        server.setRate(arguments.at(3).toLongLong(), RangeFileServer::RateScope::Shared);
    if (!server.isListening())
        return 1;
    QTextStream(stdout) << server.serverPort() << Qt::endl;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&server, &app] {
        char line[64];
        const ssize_t length = read(STDIN_FILENO, line, sizeof line);
        if (length <= 0) {
            app.quit();
            return;
        }
        QTextStream(stdout) << "requests " << server.requests().size() << " bytes " << server.bodyBytesSent()
                            << Qt::endl;
        server.resetCounters();
    });
    return app.exec();
}
