#include "download/incremental/chunkindexfetch.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// Answers every request with an error page that never ends: a chunked body, a piece every few
// milliseconds for as long as the client reads it, as a hostile server or a broken proxy may.
class EndlessErrorServer : public QTcpServer
{
public:
    explicit EndlessErrorServer(int status)
        : m_status(status)
    {
        listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }
    // Whether the client closed a connection while the page was still being sent.
    bool closedByClient() const { return m_closedByClient; }
    qint64 bytesSent() const { return m_sent; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            m_request += socket->readAll();
            if (!m_request.contains("\r\n\r\n") || socket->property("answering").toBool())
                return;
            socket->setProperty("answering", true);
            socket->write("HTTP/1.1 " + QByteArray::number(m_status)
                          + " Error\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n");
            auto *timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [this, socket] {
                // Never more than a few pieces waiting in this process: the client's reading
                // is what drives the page.
                if (socket->bytesToWrite() > 4 * Piece)
                    return;
                socket->write(QByteArray::number(Piece, 16) + "\r\n" + QByteArray(Piece, 'x') + "\r\n");
                m_sent += Piece;
            });
            timer->start(1);
        });
        // Where the client resets the connection (Windows does, for one it leaves with bytes
        // unread), the write fails before the socket reports it gone.
        connect(socket, &QTcpSocket::errorOccurred, socket, [this, socket] {
            m_closedByClient = m_closedByClient || socket->property("answering").toBool();
        });
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            m_closedByClient = m_closedByClient || socket->property("answering").toBool();
            socket->deleteLater();
        });
    }

private:
    static constexpr int Piece = 64 * 1024;
    int m_status;
    QByteArray m_request;
    qint64 m_sent = 0;
    bool m_closedByClient = false;
};

} // namespace

class tst_ChunkIndexFetch : public QObject
{
    Q_OBJECT

private slots:
    void errorPageIsNotRead_data();
    void errorPageIsNotRead();
};

void tst_ChunkIndexFetch::errorPageIsNotRead_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("no index (404)") << 404;
    QTest::newRow("a server error (500)") << 500;
}

// An answer that is not the index is no index, whatever follows it: the fetch ends at its status,
// which it keeps (a 4xx says the server has none), and reads nothing of the page. Read or held,
// a page without end would otherwise pile up in memory until the deadline.
void tst_ChunkIndexFetch::errorPageIsNotRead()
{
    QFETCH(int, status);
    EndlessErrorServer server(status);
    QVERIFY(server.isListening());
    QTemporaryDir folder;
    QNetworkAccessManager manager;
    ChunkIndexFetch fetch(&manager, server.url(QStringLiteral("/Tolva.zip")),
                          folder.filePath(QStringLiteral("Tolva.zip.index.part")), IndexSigners());
    TransferLimits limits;
    limits.deadlineMs = 20000;
    fetch.setTransferLimits(limits);
    QSignalSpy finished(&fetch, &ChunkIndexFetch::finished);
    fetch.start();
    QVERIFY(finished.wait(30000));

    QVERIFY(fetch.isDone());
    QVERIFY(!fetch.index());
    QCOMPARE(fetch.indexStatus(), status);
    QVERIFY2(!fetch.failure().contains(QLatin1String("too slow")), qPrintable(fetch.failure()));
    QVERIFY2(fetch.failure().contains(QString::number(status)), qPrintable(fetch.failure()));
    // Nothing more of the page is taken: the connection is closed (Linux), or left unread,
    // so that only what the socket buffers hold was ever sent.
    const qint64 sentAtTheEnd = server.bytesSent();
    QTest::qWait(1000);
    QVERIFY2(server.closedByClient() || server.bytesSent() - sentAtTheEnd < 16 * 1024 * 1024,
             qPrintable(QString::number(server.bytesSent())));
    QVERIFY2(server.bytesSent() < 64 * 1024 * 1024, qPrintable(QString::number(server.bytesSent())));
    QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("Tolva.zip.index.part"))));
}

QTEST_GUILESS_MAIN(tst_ChunkIndexFetch)
#include "tst_chunkindexfetch.moc"
