#include "chunking/chunkindex.h"
#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "log/supportlog.h"
#include "package/packagelayout.h"
#include "planning/rangerequestpacker.h"
#include "install/zipextract.h"
#include "verify/packagehasher.h"
#include "layoutof.h"
#include "messagecapture.h"
#include "minitlsserver.h"
#include "packagefixture.h"
#include "rangefileserver.h"
#include "systemtrust.h"
#include "testcertificates.h"
#include "workerthread.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QtTest>

#ifdef Q_OS_UNIX
#include "filesizelimit.h"
#endif

using namespace PackageFixture;

namespace {

enum class Outcome { Incremental, FallBack, Failed };

// What a row does to the server besides serving the new package.
enum class Server { Normal, NoRanges, FirstRangeOnly, MultipartBareLf, WholeFileForSeveral, NotImplemented501,
                    Unsatisfiable416, BadRequest400, LastModifiedOnly, WeakETagOnly, FreshFile, NoValidator,
                    ReplacedAfterTail, ReplacedBeforeSingleRange, IgnoresIfRange, SameSizeReplacedAfterTail,
                    SameSizeReplacedIgnoresIfRange, StaleValidatorOtherBytes,
                    StaleValidatorOtherSize, OversizedFirstAnswer, ByteZeroOnEveryLaterRequest,
                    ShiftedAnswer, ExtraPartOverCopiedEntry, FirstByteOnly, SingleRange416, Fails503, DropsConnection,
                    EndsShortWithoutLength, Stalls, Trickles };

// After how many requests the server has another package under another validator; 0 where it
// keeps its package, or its validator.
int requestsBeforeNewValidator(Server server)
{
    switch (server) {
    case Server::ReplacedAfterTail:
    case Server::IgnoresIfRange:
    case Server::SameSizeReplacedAfterTail:
    case Server::SameSizeReplacedIgnoresIfRange:
    case Server::ReplacedBeforeSingleRange:
        return 1;
    default:
        return 0;
    }
}

// The hosts that do not answer a request for several ranges with a multipart body.
bool servesSingleRanges(Server server)
{
    return server == Server::FirstRangeOnly || server == Server::WholeFileForSeveral
            || server == Server::NotImplemented501 || server == Server::Unsatisfiable416
            || server == Server::BadRequest400;
}

// What a row does to the previous package before the update.
enum class Previous { AsIs, Missing, Truncated, NotAZip, DamagedData };

const QString PackagePath = QStringLiteral("/Tolva.zip");
// The first request asks for this much of the end.
const qint64 TailRequest = 128 * 1024;

// The bytes an incremental update must fetch: the end of the package (at least the tail
// request, always the whole directory), the local header of every entry that is compared
// and the whole span of every entry that is not reused; each byte once. The headers that
// follow from their directory records are predicted instead, except those that the server
// has sent already (in the tail, or seenHeaders).
struct ExpectedTransfer
{
    ByteRanges bytes;
    int predictedHeaders = 0;
};

ExpectedTransfer expectedTransfer(const QByteArray &previous, const QByteArray &next, const QStringList &fetched,
                                  const QStringList &headerDiffers, const ByteRanges &seenHeaders = {})
{
    const PackageLayout old = layoutOf(previous);
    const PackageLayout fresh = layoutOf(next);
    ExpectedTransfer expected;
    ByteRanges &bytes = expected.bytes;
    bytes.add({ qMin(fresh.tail().begin, qMax<qint64>(0, fresh.archiveSize() - TailRequest)), fresh.archiveSize() });
    // Headers within the first request's tail are compared, not predicted.
    ByteRanges seen = bytes;
    seen.add(seenHeaders);
    for (const PackageEntry &entry : fresh.entries()) {
        const QString name = QString::fromUtf8(entry.directory.name);
        if (fetched.contains(name))
            bytes.add(entry.span());
        if (!fetched.contains(name) || headerDiffers.contains(name)) {
            for (const PackageEntry &before : old.entries()) {
                if (before.directory.name != entry.directory.name)
                    continue;
                const ByteRange header{ entry.span().begin, entry.span().begin + before.localHeader.size() };
                if (!seen.intersects(header)
                        && ZipDirectoryReader::localHeaderFollowsRecord(before.localHeader, before.directory))
                    ++expected.predictedHeaders;
                else
                    bytes.add(header);
            }
        }
    }
    return expected;
}

// The first range of the first request for several ranges, where the server answered it.
ByteRanges firstRangeServed(const RangeFileServer &http)
{
    for (const RangeFileServer::Request &request : http.requests()) {
        if (!request.range.contains(','))
            continue;
        if (request.status != 206)
            return {};
        const QList<QByteArray> bounds = request.range.mid(int(qstrlen("bytes="))).split(',').first().split('-');
        return ByteRanges{ { bounds[0].toLongLong(), bounds[1].toLongLong() + 1 } };
    }
    return {};
}

// A chunk index that names the package (its size, hash and tail) and cuts none of its entries.
QByteArray indexNaming(const QByteArray &package)
{
    const PackageLayout layout = layoutOf(package);
    ChunkIndex index;
    index.packageSize = package.size();
    PackageHasher hasher;
    hasher.addData(package);
    const QByteArray hash = hasher.result();
    std::copy(hash.cbegin(), hash.cend(), index.packageHash.begin());
    index.directoryOffset = layout.tail().begin;
    index.directoryHash = ChunkIndex::hash(package.mid(int(layout.tail().begin)));
    return index.serialize();
}

// The requests for ranges of the package after the first, which asks for its end.
QList<RangeFileServer::Request> dataRequests(const RangeFileServer &http)
{
    QList<RangeFileServer::Request> list;
    for (const RangeFileServer::Request &request : http.requests()) {
        if (request.path == PackagePath && !request.range.startsWith("bytes=-"))
            list.append(request);
    }
    return list;
}

int rangeCount(const RangeFileServer::Request &request)
{
    return request.range.count(',') + 1;
}

// Entries changed all over the package: many ranges apart, more than a host that caps them
// serves in one answer.
PackageFiles changedEverywhere(const PackageFiles &files, int every)
{
    PackageFiles changed = files;
    for (int i = 0; i < changed.size(); i += every)
        changed[i].content = randomBytes(2000 + 100 * i, 700 + i);
    return changed;
}

QStringList namesOf(const PackageFiles &files, int every)
{
    QStringList names;
    for (int i = 0; i < files.size(); i += every)
        names.append(files[i].name);
    return names;
}

// Bytes of the package in the server's answers with this status.
qint64 fileBytesAnswered(const RangeFileServer &http, int status)
{
    qint64 bytes = 0;
    for (const RangeFileServer::Request &request : http.requests()) {
        if (request.status == status)
            bytes += request.fileBytes;
    }
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Server)
Q_DECLARE_METATYPE(Previous)
Q_DECLARE_METATYPE(RangeFileServer::SeveralRanges)

class tst_IncrementalDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updates_data();
    void updates();
    void writeFailureWhileAssembling();
    void predictedHeaders_data();
    void predictedHeaders();
    void fewerPartsThanAsked_data();
    void fewerPartsThanAsked();
    void rangesSpreadOverRequests_data();
    void rangesSpreadOverRequests();
    void largeDirectoryInTheFirstRequest_data();
    void largeDirectoryInTheFirstRequest();
    void rangeRequestsTrustWhatTheUpdateTrusts_data();
    void rangeRequestsTrustWhatTheUpdateTrusts();

private:
    PackageFiles files = mixedFiles(24, 7);
};

void tst_IncrementalDownload::initTestCase()
{
    qRegisterMetaType<DownloadError>();
    // The first package of the updates' table (on Windows, made before: see packagefixture.h).
    QVERIFY2(!makePackage(files).isEmpty(), "Info-ZIP's zip is needed");
}

void tst_IncrementalDownload::updates_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<Previous>("previousState");
    QTest::addColumn<Server>("server");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QStringList>("fetched");      // entries expected to travel whole
    QTest::addColumn<QStringList>("headerDiffers"); // of those, the ones compared by header first
    QTest::addColumn<QString>("why");              // part of the reason for falling back

    const QByteArray v1 = makePackage(files);
    const QString middle = files[11].name;
    const QByteArray changedMiddle = makePackage(withReplaced(files, middle, text(200000, 99)));
    // Two changed entries far apart: two ranges to fetch, which show what a host does with a
    // request for several.
    const QStringList apart{ files[5].name, files[17].name };
    const QByteArray changedApart = makePackage(withReplaced(withReplaced(files, apart[0], text(150000, 97)),
                                                             apart[1], randomBytes(30000, 98)));
    auto incremental = [](const char *name, const QByteArray &previous, const QByteArray &next,
                          const QStringList &fetched, Server server = Server::Normal,
                          const QStringList &headerDiffers = {}) {
        QTest::newRow(name) << previous << next << Previous::AsIs << server << Outcome::Incremental << fetched
                            << headerDiffers << QString();
    };
    auto fallBack = [](const char *name, const QByteArray &previous, const QByteArray &next,
                       Previous previousState, Server server, const char *why) {
        QTest::newRow(name) << previous << next << previousState << server << Outcome::FallBack << QStringList()
                            << QStringList() << QString::fromLatin1(why);
    };
    auto failure = [](const char *name, const QByteArray &previous, const QByteArray &next, Server server) {
        QTest::newRow(name) << previous << next << Previous::AsIs << server << Outcome::Failed << QStringList()
                            << QStringList() << QString();
    };

    incremental("nothing changed", v1, v1, {});
    incremental("one entry changed in the middle", v1, changedMiddle, { middle });
    PackageFiles added = files;
    added.insert(5, { "new/first.bin", randomBytes(40000, 501), {} });
    added.append({ "new/second.txt", text(90000, 502), {} });
    incremental("entries added", v1, makePackage(added), { "new/first.bin", "new/second.txt" });
    incremental("entries removed", v1, makePackage(without(without(files, files[0].name), files[17].name)), {});
    PackageFiles renamed = files;
    renamed[8].name = QStringLiteral("data/renamed.bin");
    incremental("entry renamed", v1, makePackage(renamed), { "data/renamed.bin" });
    PackageFiles reordered = files;
    std::reverse(reordered.begin(), reordered.end());
    incremental("entries reordered", v1, makePackage(reordered), {});
    incremental("one entry changed in size", v1, makePackage(withReplaced(files, files[6].name, files[6].content + "more")),
                { files[6].name });
    // zip -n: store files with these endings instead of compressing them.
    incremental("another compression method, same content", v1, makePackage(files, { "-X", "-n", "file1.txt" }),
                { files[1].name });
    incremental("zip64, one entry changed", makePackage(files, { "-X", "-fz" }),
                makePackage(withReplaced(files, middle, text(200000, 99)), { "-X", "-fz" }), { middle });
    incremental("data descriptors, one entry changed", makePackage(files, { "-X" }, true),
                makePackage(withReplaced(files, middle, text(200000, 99)), { "-X" }, true), { middle });
    // Local headers with access times (zip without -X); the directory leaves them out.
    // A time still to come, which reading the files does not move (relatime), and a fixed one:
    // the packages of a Windows build are made on the build machine and found by what makes
    // them. Before 2038, which zip's 32-bit times reach.
    const QDateTime future(QDate(2035, 1, 2), QTime(3, 4, 5), Qt::UTC);
    PackageFiles timed = files;
    for (PackageFile &file : timed)
        file.accessTime = future;
    PackageFiles touched = timed;
    touched[3].accessTime = future.addSecs(3600);
    incremental("only a local header differs", makePackage(timed, {}), makePackage(touched, {}), { files[3].name },
                Server::Normal, { files[3].name });
    // Access times follow from no directory record: every header is fetched and compared.
    incremental("only a local header differs, first range only", makePackage(timed, {}), makePackage(touched, {}),
                { files[3].name }, Server::FirstRangeOnly, { files[3].name });
    incremental("only a local header differs, whole file for several ranges", makePackage(timed, {}),
                makePackage(touched, {}), { files[3].name }, Server::WholeFileForSeveral, { files[3].name });
    const PackageFiles few = files.mid(0, 3);
    incremental("package smaller than the first request", makePackage(few),
                makePackage(withReplaced(few, few[1].name, "changed")), { few[1].name });
    incremental("two entries changed far apart", v1, changedApart, apart);
    incremental("server serves only the first of several ranges", v1, changedApart, apart, Server::FirstRangeOnly);
    incremental("several ranges answered in a multipart body with bare LF lines", v1, changedApart, apart,
                Server::MultipartBareLf);
    incremental("several ranges answered with the whole file", v1, changedApart, apart, Server::WholeFileForSeveral);
    incremental("several ranges answered with 501", v1, changedApart, apart, Server::NotImplemented501);
    incremental("several ranges answered with 416", v1, changedApart, apart, Server::Unsatisfiable416);
    incremental("several ranges answered with 400", v1, changedApart, apart, Server::BadRequest400);
    incremental("Last-Modified as the validator", v1, changedMiddle, { middle }, Server::LastModifiedOnly);

    // Everything else ends in a whole download, with the same result.
    fallBack("no Range support", v1, changedMiddle, Previous::AsIs, Server::NoRanges, "whole file");
    fallBack("weak ETag, no Last-Modified", v1, changedMiddle, Previous::AsIs, Server::WeakETagOnly, "no strong validator");
    fallBack("no validator", v1, changedMiddle, Previous::AsIs, Server::NoValidator, "no strong validator");
    // A date within the second of the answer is weak: it could not tell a file changed again
    // within that second.
    fallBack("weak ETag, Last-Modified equal to Date", v1, changedMiddle, Previous::AsIs, Server::FreshFile,
             "no strong validator");
    fallBack("no previous package", v1, changedMiddle, Previous::Missing, Server::Normal, "no previous package");
    fallBack("previous package truncated", v1, changedMiddle, Previous::Truncated, Server::Normal,
             "previous package unusable");
    fallBack("previous package not a ZIP", v1, changedMiddle, Previous::NotAZip, Server::Normal,
             "previous package unusable");
    fallBack("previous package with damaged data", v1, changedMiddle, Previous::DamagedData, Server::Normal,
             "copied entries fail their check");
    // If-Range's whole body to a request for several ranges names the new validator.
    fallBack("package replaced after the tail", v1, changedApart, Previous::AsIs, Server::ReplacedAfterTail,
             "changed on the server");
    fallBack("package replaced before a single range", v1, changedMiddle, Previous::AsIs,
             Server::ReplacedBeforeSingleRange, "whole file");
    fallBack("package replaced, If-Range ignored", v1, changedMiddle, Previous::AsIs, Server::IgnoresIfRange,
             "changed on the server");
    // Another package of the same size (a byte of the changed entry's data): only the validator
    // tells, and no byte of the other package is taken.
    fallBack("same-size package replaced after the tail", v1, changedApart, Previous::AsIs,
             Server::SameSizeReplacedAfterTail, "changed on the server");
    fallBack("same-size package replaced, If-Range ignored", v1, changedMiddle, Previous::AsIs,
             Server::SameSizeReplacedIgnoresIfRange, "changed on the server");
    // Without a key, nothing but the package's own checks can tell.
    fallBack("other bytes under the same validator", v1, changedMiddle, Previous::AsIs,
             Server::StaleValidatorOtherBytes, "assembled package fails its check");
    fallBack("another size under the same validator", v1, changedMiddle, Previous::AsIs,
             Server::StaleValidatorOtherSize, "size");
    fallBack("first answer claims 8 GiB", v1, changedMiddle, Previous::AsIs, Server::OversizedFirstAnswer,
             "not asked for");
    fallBack("byte 0 in every answer after the first", v1, changedMiddle, Previous::AsIs,
             Server::ByteZeroOnEveryLaterRequest, "not asked for");
    fallBack("206 at another offset than asked", v1, changedMiddle, Previous::AsIs, Server::ShiftedAnswer,
             "not asked for");
    fallBack("a part nobody asked for, over a copied entry", v1, changedApart, Previous::AsIs,
             Server::ExtraPartOverCopiedEntry, "not asked for");
    // Each answer brings a byte asked for, and the rest is asked again: bounded by the plan.
    fallBack("one byte an answer", v1, changedMiddle, Previous::AsIs, Server::FirstByteOnly, "more requests");
    fallBack("416 to a single range", v1, changedMiddle, Previous::AsIs, Server::SingleRange416, "416");
    fallBack("hardly anything in common", makePackage(mixedFiles(10, 8)), v1, Previous::AsIs, Server::Normal,
             "too little");

    // A network that breaks is worth another try later; the previous package stays.
    failure("server unavailable", v1, changedMiddle, Server::Fails503);
    failure("connection dropped", v1, changedMiddle, Server::DropsConnection);
    // The network layer sees no error in a body that ends where the connection closes.
    failure("body cut short without a length", v1, changedMiddle, Server::EndsShortWithoutLength);
    failure("server stalls", v1, changedMiddle, Server::Stalls);
    // Bytes keep coming, far too few to be of use: no single request ever stops.
    failure("server trickles", v1, changedMiddle, Server::Trickles);
}

void tst_IncrementalDownload::updates()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, next);
    QFETCH(Previous, previousState);
    QFETCH(Server, server);
    QFETCH(Outcome, outcome);
    QFETCH(QStringList, fetched);
    QFETCH(QStringList, headerDiffers);
    QFETCH(QString, why);
    QVERIFY(!previous.isEmpty() && !next.isEmpty());

    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QByteArray previousBytes = previous;
    switch (previousState) {
    case Previous::AsIs:
    case Previous::Missing:
        break;
    case Previous::Truncated:
        previousBytes.chop(previousBytes.size() / 3);
        break;
    case Previous::NotAZip:
        previousBytes = "<html>This is not a package</html>";
        break;
    case Previous::DamagedData: {
        // A byte in the middle of an unchanged entry's data: its header and directory record
        // still match, only its CRC-32 can tell.
        const PackageLayout layout = layoutOf(previous);
        const PackageEntry &entry = layout.entries().at(4);
        const int at = int(entry.directory.localHeaderOffset + entry.localHeader.size() + 100);
        previousBytes[at] = char(previousBytes[at] ^ 0x55);
        break;
    }
    }
    if (previousState != Previous::Missing)
        QVERIFY(writeFile(package, previousBytes));

    RangeFileServer http;
    QVERIFY(http.isListening());
    http.setFile(PackagePath, next);
    QByteArray replacement = next + "a newer package";
    // The changed entry's data: fetched, never copied.
    const PackageLayout nextLayout = layoutOf(next);
    auto dataOffset = [&nextLayout](const QString &name) -> qint64 {
        for (const PackageEntry &entry : nextLayout.entries()) {
            if (entry.directory.name == name.toUtf8())
                return entry.directory.localHeaderOffset + entry.localHeader.size();
        }
        return -1;
    };
    switch (server) {
    case Server::Normal:
        break;
    case Server::NoRanges:
        http.setRangeSupport(false);
        break;
    case Server::FirstRangeOnly:
        http.setSeveralRanges(RangeFileServer::SeveralRanges::FirstRangeOnly);
        break;
    case Server::MultipartBareLf:
        http.setSeveralRanges(RangeFileServer::SeveralRanges::MultipartBareLf);
        break;
    case Server::WholeFileForSeveral:
        http.setSeveralRanges(RangeFileServer::SeveralRanges::WholeFile);
        break;
    case Server::NotImplemented501:
        http.setSeveralRanges(RangeFileServer::SeveralRanges::NotImplemented501);
        break;
    case Server::Unsatisfiable416:
        http.setSeveralRanges(RangeFileServer::SeveralRanges::Unsatisfiable416);
        break;
    case Server::BadRequest400:
        http.setSeveralRanges(RangeFileServer::SeveralRanges::BadRequest400);
        break;
    case Server::IgnoresIfRange:
        http.setIgnoreIfRange(true);
        http.replaceFileAfter(1, PackagePath, replacement);
        break;
    case Server::StaleValidatorOtherBytes:
    case Server::SameSizeReplacedAfterTail:
    case Server::SameSizeReplacedIgnoresIfRange: {
        replacement = next;
        const qint64 at = dataOffset(files[11].name) + 10;
        QVERIFY(at > 10);
        replacement[int(at)] = char(replacement[int(at)] ^ 0x55);
        if (server == Server::StaleValidatorOtherBytes)
            http.setStaleValidator(true);
        else
            http.setIgnoreIfRange(server == Server::SameSizeReplacedIgnoresIfRange);
        http.replaceFileAfter(1, PackagePath, replacement);
        break;
    }
    case Server::StaleValidatorOtherSize:
        http.setStaleValidator(true);
        http.replaceFileAfter(1, PackagePath, replacement);
        break;
    case Server::OversizedFirstAnswer: {
        RangeFileServer::Fault huge;
        huge.zeros = 8 << 20;
        huge.contentRange = "bytes 0-8589934591/8589934592";
        http.setFault(1, huge);
        break;
    }
    case Server::ByteZeroOnEveryLaterRequest: {
        RangeFileServer::Fault byteZero;
        byteZero.byteZero = true;
        http.setFaultFrom(2, byteZero);
        break;
    }
    case Server::ShiftedAnswer: {
        RangeFileServer::Fault shifted;
        shifted.shift = 1;
        http.setFault(2, shifted);
        break;
    }
    case Server::ExtraPartOverCopiedEntry: {
        // Entry 4 is copied from the previous package; the answer for the changed entry
        // carries a part over its data as well.
        RangeFileServer::Fault extra;
        extra.extraPartOffset = dataOffset(files[4].name);
        extra.extraPartBytes = QByteArray(64, 'X');
        QVERIFY(extra.extraPartOffset > 0);
        http.setFault(2, extra);
        break;
    }
    case Server::FirstByteOnly: {
        RangeFileServer::Fault stingy;
        stingy.firstByteOnly = true;
        http.setFaultFrom(2, stingy);
        break;
    }
    case Server::SingleRange416:
        http.setFault(2, { 416, -1, -1 });
        break;
    case Server::LastModifiedOnly:
        http.setValidator(RangeFileServer::Validator::LastModified);
        break;
    case Server::WeakETagOnly:
        http.setValidator(RangeFileServer::Validator::WeakETag);
        break;
    case Server::FreshFile:
        http.setValidator(RangeFileServer::Validator::FreshFile);
        break;
    case Server::NoValidator:
        http.setValidator(RangeFileServer::Validator::None);
        break;
    case Server::ReplacedAfterTail:
        http.replaceFileAfter(1, PackagePath, replacement);
        break;
    case Server::ReplacedBeforeSingleRange:
        http.replaceFileAfter(1, PackagePath, replacement);
        break;
    case Server::Fails503:
        http.setFault(2, { 503, -1, -1 });
        break;
    case Server::DropsConnection:
        http.setFault(2, { 0, 5000, -1 });
        break;
    case Server::EndsShortWithoutLength:
        http.setFault(2, { 0, 5000, -1, true });
        break;
    case Server::Stalls:
        http.setFault(2, { 0, -1, 5000 });
        break;
    case Server::Trickles:
        http.setRate(300, RangeFileServer::RateScope::Shared);
        break;
    }
    const bool replaced = requestsBeforeNewValidator(server) > 0 || server == Server::StaleValidatorOtherBytes
            || server == Server::StaleValidatorOtherSize;

    MessageCapture capture;
    IncrementalDownload worker(http.url(PackagePath).toString(), folder.path());
    worker.setStallTimeout(1000);
    if (server == Server::Trickles)
        worker.setRateFloor(3000, 700);
    // The road entry by entry; faults and counts here are those of the package's requests.
    worker.setUseChunkIndex(false);
    QSignalSpy progress(&worker, &IncrementalDownload::signalProgress);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QSignalSpy failed(&worker, &IncrementalDownload::signalFailed);
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QTemporaryDir logFolder;
    {
        SupportLog supportLog(logFolder.path());
        QVERIFY(runToEnd(worker));
    }
    const QString supportLines = QString::fromUtf8(readFile(logFolder.filePath(SupportLog::fileName())));
    QCOMPARE(finished.size() + failed.size() + fellBack.size(), 1);
    QVERIFY2(!QFile::exists(package + QStringLiteral(".part")), "nothing is left half done");

    switch (outcome) {
    case Outcome::Incremental: {
        QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
        QCOMPARE(readFile(package), next);
        QCOMPARE(capture.debugLines(), (QStringList{ "Finished", "Download finished." }));
        const ExpectedTransfer transfer = expectedTransfer(previous, next, fetched, headerDiffers, firstRangeServed(http));
        const ByteRanges &expectedRanges = transfer.bytes;
        const qint64 expected = expectedRanges.totalLength();
        QCOMPARE(worker.headersPredicted(), transfer.predictedHeaders);
        QCOMPARE(worker.bytesFetched(), expected);
        QVERIFY(worker.bytesCopied() + worker.bytesFetched() >= next.size());
        const qint64 answered = fileBytesAnswered(http, 206);
        QCOMPARE(worker.bytesTransferred(), answered);
        QCOMPARE(worker.usedSingleRanges(), servesSingleRanges(server));
        if (!servesSingleRanges(server)) {
            QCOMPARE(http.fileBytesSent(), expected);
            // Headers travel in a few requests of many ranges, not one request each.
            QVERIFY2(http.requests().size() <= 4 + fetched.size(), qPrintable(QString::number(http.requests().size())));
        } else {
            // The first request for several ranges shows what the server does; after it, one
            // range a request, a gap taken along where that is cheaper than a request more.
            const qint64 mergeable = RangeRequestPacker::mergeableGap(RangeRequestPacker::Mode::SingleRange);
            QVERIFY2(answered >= expected && answered <= expected + expectedRanges.ranges().size() * mergeable,
                     qPrintable(QStringLiteral("%1 of %2").arg(answered).arg(expected)));
            // A request for each range of the plan (the tail and the directory before it make
            // one range and two requests) and the one that showed what the server does: none
            // for the headers that were predicted.
            QVERIFY2(http.requests().size() <= expectedRanges.ranges().size() + 2,
                     qPrintable(QStringLiteral("%1 requests for %2 ranges").arg(http.requests().size())
                                        .arg(expectedRanges.ranges().size())));
            int refused = 0;
            for (const RangeFileServer::Request &request : http.requests())
                refused += request.status == 206 ? 0 : 1;
            QCOMPARE(refused, server == Server::FirstRangeOnly ? 0 : 1);
            // The answer that showed it, for support.
            const QString shown = server == Server::FirstRangeOnly
                    ? QStringLiteral(" answered 206 with \\d+ bytes: a single part for several ranges: one range a request")
                    : QStringLiteral(" answered \\d+ with \\S+ bytes: left unread: one range a request from now on");
            QVERIFY2(QRegularExpression(QStringLiteral("GET \\S+ bytes=\\d+-\\d+,\\d+-\\d+\\S*") + shown)
                             .match(supportLines).hasMatch(),
                     qPrintable(supportLines));
        }
        // Progress counts what travels: it ends at exactly the bytes fetched.
        QVERIFY(!progress.isEmpty());
        qlonglong lastBytes = 0;
        double lastProgress = 0;
        for (const QList<QVariant> &report : qAsConst(progress)) {
            QVERIFY(report[0].toLongLong() >= lastBytes);
            QVERIFY(report[2].toDouble() >= lastProgress);
            QCOMPARE(report[1].toLongLong(), expected);
            lastBytes = report[0].toLongLong();
            lastProgress = report[2].toDouble();
        }
        QCOMPARE(lastBytes, expected);
        QCOMPARE(lastProgress, 100.0);
        break;
    }
    case Outcome::FallBack: {
        QVERIFY2(fellBack.size() == 1, "falls back to a whole download");
        QVERIFY2(worker.fallBackReason().contains(why), qPrintable(worker.fallBackReason()));
        QVERIFY(capture.debugLines().isEmpty());
        // Learnt from the first answers that show it, not after a loop of requests: at most
        // the single ranges in flight when it shows, or twice a request for each range asked.
        const int bound = server == Server::FirstByteOnly ? 2 * (1 + files.size() + 1) + 6 : 8;
        QVERIFY2(http.requests().size() <= bound, qPrintable(QString::number(http.requests().size())));
        if (previousState != Previous::Missing)
            QCOMPARE(readFile(package), previousBytes);
        // A new validator ends the update at the first answer that names it: nothing of the
        // other package is taken.
        if (const int before = requestsBeforeNewValidator(server)) {
            qint64 answeredBefore = 0;
            for (const RangeFileServer::Request &request : http.requests().mid(0, before))
                answeredBefore += request.fileBytes;
            QVERIFY2(worker.bytesFetched() <= answeredBefore,
                     qPrintable(QStringLiteral("%1 of %2").arg(worker.bytesFetched()).arg(answeredBefore)));
        }
        // The whole download then brings the package, exactly.
        Download download(http.url(PackagePath).toString(), folder.path());
        QVERIFY(runToEnd(download));
        QCOMPARE(readFile(package), replaced ? replacement : next);
        break;
    }
    case Outcome::Failed: {
        QCOMPARE(failed.size(), 1);
        const DownloadError error = failed.first().first().value<DownloadError>();
        const DownloadFailure expected = server == Server::Fails503 ? DownloadFailure::HttpStatus
                : server == Server::Stalls || server == Server::Trickles ? DownloadFailure::Stalled
                                                                   : DownloadFailure::ConnectionClosed;
        QCOMPARE(int(error.failure), int(expected));
        QVERIFY(error.isTransient());
        QCOMPARE(readFile(package), previousBytes);
        QVERIFY(capture.debugLines().isEmpty());
        break;
    }
    }
}

// A disk that refuses the assembled package (a file size limit here) ends the try: the
// previous package stays, nothing half written is left.
void tst_IncrementalDownload::writeFailureWhileAssembling()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no file size limit to make writes fail");
#else
    const QByteArray previous = makePackage(files);
    const QByteArray next = makePackage(withReplaced(files, files[11].name, text(200000, 99)));
    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, previous));
    RangeFileServer http;
    http.setFile(PackagePath, next);

    IncrementalDownload worker(http.url(PackagePath).toString(), folder.path());
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    {
        // Writes beyond half the package fail with EFBIG instead of a signal.
        FileSizeLimit limit(next.size() / 2);
        QVERIFY(limit.isActive());
        QVERIFY(runToEnd(worker));
    }
    QCOMPARE(finished.size(), 0);
    QCOMPARE(fellBack.size(), 1);
    QVERIFY2(worker.fallBackReason().contains(QStringLiteral("cannot write")), qPrintable(worker.fallBackReason()));
    QCOMPARE(readFile(package), previous);
    QVERIFY(!QFile::exists(package + QStringLiteral(".part")));
#endif
}

void tst_IncrementalDownload::predictedHeaders_data()
{
    QTest::addColumn<RangeFileServer::SeveralRanges>("host");
    QTest::addColumn<int>("changedAt"); // the byte of an unchanged entry's local header the server has otherwise; -1: none
    QTest::addColumn<bool>("withIndex");
    QTest::addColumn<bool>("incremental");

    const int name = ZipDirectoryReader::LocalHeaderFixedSize + 3;
    const QVector<QPair<const char *, RangeFileServer::SeveralRanges>> hosts{
        { "multipart host", RangeFileServer::SeveralRanges::Multipart },
        { "whole file for several ranges", RangeFileServer::SeveralRanges::WholeFile },
    };
    for (const auto &host : hosts) {
        auto row = [&host](const char *what, int changedAt, bool withIndex, bool incremental) {
            QTest::addRow("%s, %s", host.first, what) << host.second << changedAt << withIndex << incremental;
        };
        row("as predicted, proven by the chunk index", -1, true, true);
        row("as predicted, no chunk index", -1, false, true);
        row("another name than predicted, caught by the chunk index", name, true, false);
        row("another time than predicted, caught by the chunk index", 10, true, false);
        row("another version needed than predicted, caught by the chunk index", 4, true, false);
        // Nothing can tell without an index or a signature; the package assembled installs
        // what the server's directory names, each entry's data proven by its CRC-32.
        row("another name than predicted, no chunk index", name, false, true);
    }
}

// The unchanged entries' local headers are predicted from the previous package on every kind
// of host, not fetched. Where the server's headers are other than predicted although its
// directory is the same, the package's hash in its chunk index tells, and the previous package
// stays; the whole download then brings the server's package.
void tst_IncrementalDownload::predictedHeaders()
{
    QFETCH(RangeFileServer::SeveralRanges, host);
    QFETCH(int, changedAt);
    QFETCH(bool, withIndex);
    QFETCH(bool, incremental);

    const QByteArray previous = makePackage(files);
    const PackageFiles nextFiles = withReplaced(files, files[11].name, text(200000, 99));
    const QByteArray next = makePackage(nextFiles);
    QByteArray served = next;
    const qint64 unchangedHeader = layoutOf(next).entries().at(5).directory.localHeaderOffset;
    if (changedAt >= 0)
        served[int(unchangedHeader + changedAt)] = char(served[int(unchangedHeader + changedAt)] ^ 0x21);

    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, previous));
    RangeFileServer http;
    http.setSeveralRanges(host);
    http.setFile(PackagePath, served);
    if (withIndex)
        http.setFile(PackagePath + QStringLiteral(".index"), indexNaming(served));

    IncrementalDownload worker(http.url(PackagePath).toString(), folder.path());
    worker.setStallTimeout(1000);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QVERIFY(runToEnd(worker));
    QVERIFY2(!QFile::exists(package + QStringLiteral(".part")), "nothing is left half done");
    // No header was fetched: all were predicted but those the first request for the
    // package's end brought.
    QCOMPARE(worker.headersPredicted(), expectedTransfer(previous, next, { files[11].name }, {}).predictedHeaders);
    QVERIFY(worker.headersPredicted() > files.size() / 2);
    // The tail, the index and the delta description (or their 404s) and the changed entry: no
    // round of requests for headers.
    QCOMPARE(http.requests().size(), 4);

    if (!incremental) {
        QVERIFY2(fellBack.size() == 1, "falls back to the whole download");
        QVERIFY2(worker.fallBackReason().contains(QStringLiteral("predicted local headers")),
                 qPrintable(worker.fallBackReason()));
        QCOMPARE(readFile(package), previous);
        Download download(http.url(PackagePath).toString(), folder.path());
        QVERIFY(runToEnd(download));
        QCOMPARE(readFile(package), served);
        return;
    }

    QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
    const QByteArray assembled = readFile(package);
    QCOMPARE(assembled.size(), served.size());
    if (changedAt < 0) {
        QCOMPARE(assembled, served);
    } else {
        // The server's central directory and data, the predicted header where its differs.
        QCOMPARE(assembled, next);
    }
    const QString installed = folder.filePath(QStringLiteral("installed"));
    QVERIFY(QDir().mkpath(installed));
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(package).constData(), QFile::encodeName(installed).constData(),
                                   nullptr, nullptr), 0);
    for (const PackageFile &file : nextFiles)
        QCOMPARE(readFile(installed + QLatin1Char('/') + file.name), file.content);
}

void tst_IncrementalDownload::fewerPartsThanAsked_data()
{
    QTest::addColumn<int>("maximumParts");
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<QStringList>("changed");

    const PackageFiles many = mixedFiles(60, 11);
    const QByteArray previous = makePackage(many);
    const QByteArray next = makePackage(changedEverywhere(many, 3));
    const QStringList changed = namesOf(many, 3);
    QTest::newRow("four parts an answer") << 4 << previous << next << changed;
    QTest::newRow("two parts an answer") << 2 << previous << next << changed;
    // A multipart body of one part: no better than a host that serves one range a request.
    QTest::newRow("one part an answer") << 1 << previous << next << changed;
}

// A host that serves the first few ranges of a request for many (lighttpd: 10): the first
// answer shows the limit, and no later request asks for more ranges than that; every byte
// arrives, none twice.
void tst_IncrementalDownload::fewerPartsThanAsked()
{
    QFETCH(int, maximumParts);
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, next);
    QFETCH(QStringList, changed);
    QVERIFY(!previous.isEmpty() && !next.isEmpty());

    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, previous));
    RangeFileServer http;
    http.setFile(PackagePath, next);
    http.setMaximumParts(maximumParts);

    IncrementalDownload worker(http.url(PackagePath).toString(), folder.path());
    worker.setStallTimeout(1000);
    worker.setUseChunkIndex(false);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QTemporaryDir logFolder;
    {
        SupportLog supportLog(logFolder.path());
        QVERIFY(runToEnd(worker));
    }
    QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
    QCOMPARE(readFile(package), next);
    const ExpectedTransfer expected = expectedTransfer(previous, next, changed, {});
    QCOMPARE(worker.bytesFetched(), expected.bytes.totalLength());
    QCOMPARE(worker.usedSingleRanges(), maximumParts == 1);

    const QList<RangeFileServer::Request> requests = dataRequests(http);
    QVERIFY(!requests.isEmpty());
    QVERIFY2(rangeCount(requests.first()) > maximumParts, requests.first().range.constData());
    QCOMPARE(requests.first().parts, maximumParts);
    // Learnt from the first answer: the requests sent before it came back may ask for more.
    int askedTooMany = 0;
    for (const RangeFileServer::Request &request : requests)
        askedTooMany += rangeCount(request) > maximumParts ? 1 : 0;
    QVERIFY2(askedTooMany <= 1, qPrintable(QString::number(askedTooMany)));
    // As many requests as the ranges need at the host's limit, and the first.
    const int ranges = expected.bytes.ranges().size() - 1; // the end of the package is one
    QVERIFY2(requests.size() <= 1 + (ranges + maximumParts - 1) / maximumParts,
             qPrintable(QStringLiteral("%1 requests for %2 ranges").arg(requests.size()).arg(ranges)));

    const QString supportLines = QString::fromUtf8(readFile(logFolder.filePath(SupportLog::fileName())));
    const QString learnt = maximumParts == 1
            ? QStringLiteral("a single part for several ranges: one range a request from now on")
            : QStringLiteral("%1 parts for %2 ranges: at most %1 ranges a request from now on")
                      .arg(maximumParts).arg(rangeCount(requests.first()));
    QVERIFY2(supportLines.contains(learnt), qPrintable(supportLines));
}

void tst_IncrementalDownload::rangesSpreadOverRequests_data()
{
    QTest::addColumn<RangeFileServer::SeveralRanges>("host");
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("next");

    PackageFiles before = files;
    before.append({ "data/large.bin", randomBytes(2 << 20, 801), {} });
    before.append({ "data/kept.bin", randomBytes(3 << 20, 804), {} });
    PackageFiles after = withReplaced(before, "data/large.bin", randomBytes(2 << 20, 802));
    after = withReplaced(after, files[3].name, text(50000, 803));
    const QByteArray previous = makePackage(before);
    const QByteArray next = makePackage(after);
    QTest::newRow("multipart host") << RangeFileServer::SeveralRanges::Multipart << previous << next;
    QTest::newRow("first range only") << RangeFileServer::SeveralRanges::FirstRangeOnly << previous << next;
}

// The changed bytes are shared among the requests in flight, each connection carrying some:
// not one large request on one connection while the others stand idle. Small changes are not
// cut finer than a request's worth.
void tst_IncrementalDownload::rangesSpreadOverRequests()
{
    QFETCH(RangeFileServer::SeveralRanges, host);
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, next);
    QVERIFY(!previous.isEmpty() && !next.isEmpty());

    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, previous));
    RangeFileServer http;
    http.setFile(PackagePath, next);
    http.setSeveralRanges(host);

    const int inFlight = 4;
    IncrementalDownload worker(http.url(PackagePath).toString(), folder.path());
    worker.setStallTimeout(1000);
    worker.setUseChunkIndex(false);
    worker.setMaximumRequestsInFlight(inFlight);
    worker.setMaximumSingleRangesInFlight(inFlight);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QVERIFY(runToEnd(worker));
    QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
    QCOMPARE(readFile(package), next);

    const ExpectedTransfer expected = expectedTransfer(previous, next, { "data/large.bin", files[3].name }, {});
    const qint64 wanted = expected.bytes.totalLength() - (next.size() - layoutOf(next).tail().begin);
    QVERIFY(wanted > 2 << 20);
    const QList<RangeFileServer::Request> requests = dataRequests(http);
    qint64 largest = 0;
    for (const RangeFileServer::Request &request : requests)
        largest = qMax(largest, request.fileBytes);
    // The first request takes a slot's share of the bytes, each later one a share of the
    // rest: every slot busy, the last shares small enough to even out the connections.
    const qint64 share = (wanted + inFlight - 1) / inFlight;
    QVERIFY2(largest <= share + RangeRequestPacker::mergeableGap(RangeRequestPacker::Mode::SingleRange),
             qPrintable(QStringLiteral("%1 bytes in one request of %2").arg(largest).arg(wanted)));
    QVERIFY2(requests.size() > inFlight, qPrintable(QString::number(requests.size())));
    // Never cut below the smallest share: for 2 MiB, a dozen requests or so, not hundreds.
    QVERIFY2(requests.size() <= wanted / RangeRequestPacker::MinimumShareBytes + inFlight + 2,
             qPrintable(QString::number(requests.size())));
}

// A directory larger than the first request's 128 KiB (some 1,500 entries and more): the first
// request asks for as much as the previous package's directory and a little more, so that
// the new one, about as large, costs no second round trip.
void tst_IncrementalDownload::largeDirectoryInTheFirstRequest_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("next");

    PackageFiles many;
    const QString longFolder = QStringLiteral("assets/%1/").arg(QString(60, QLatin1Char('d')));
    for (int i = 0; i < 1600; ++i)
        many.append({ longFolder + QStringLiteral("file%1.txt").arg(i, 5, 10, QLatin1Char('0')), text(40, 1000 + i), {} });
    PackageFiles changed = withReplaced(many, many[10].name, text(50, 1));
    changed.append({ longFolder + QStringLiteral("added.txt"), text(40, 2), {} });
    QTest::newRow("1,600 entries, one changed, one added") << makePackage(many) << makePackage(changed);
}

void tst_IncrementalDownload::largeDirectoryInTheFirstRequest()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, next);
    QVERIFY(!previous.isEmpty() && !next.isEmpty());
    const PackageLayout layout = layoutOf(next);
    QVERIFY2(next.size() - layout.tail().begin > TailRequest, "the directory is larger than the first request's minimum");

    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, previous));
    RangeFileServer http;
    http.setFile(PackagePath, next);
    IncrementalDownload worker(http.url(PackagePath).toString(), folder.path());
    worker.setStallTimeout(1000);
    worker.setUseChunkIndex(false);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QVERIFY(runToEnd(worker));
    QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
    QCOMPARE(readFile(package), next);
    // The end with the whole directory, then the changed entry: two requests.
    QCOMPARE(http.requests().size(), 2);
    QVERIFY(http.requests().first().range.startsWith("bytes=-"));
}

void tst_IncrementalDownload::rangeRequestsTrustWhatTheUpdateTrusts_data()
{
    QTest::addColumn<QString>("pinned");
    QTest::addColumn<bool>("handshake");

    QTest::newRow("the server's authority pinned") << "other" << true;
    QTest::newRow("another authority pinned, the system trusts the server's") << "vendor" << false;
}

// The process's default TLS configuration trusts the server's authority, as a system's store
// would; a pin of another authority must keep the range requests from it all the same.
void tst_IncrementalDownload::rangeRequestsTrustWhatTheUpdateTrusts()
{
    QFETCH(QString, pinned);
    QFETCH(bool, handshake);
    if (!QSslSocket::supportsSsl())
        QSKIP("No TLS support in the network layer");
    if (!TestCertificates::available())
        QSKIP("The openssl tool is not installed");

    QTemporaryDir scratch;
    TestCertificates made(scratch.path());
    QVERIFY2(made.makeAuthority("vendor") && made.makeAuthority("other")
                     && made.makeServer("foreign", "other", { QStringLiteral("IP:127.0.0.1") }),
             qPrintable(made.errorString()));
    SystemTrust system({ made.certificate("other") });
    MiniTlsServer https(made.certificate("foreign"), made.privateKey("foreign"));
    QVERIFY(https.isListening());
    https.setResponse(PackagePath, { 404, QByteArray(), {} });

    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath(QStringLiteral("Tolva.zip")), makePackage(files)));
    IncrementalDownload worker(https.url(PackagePath).toString(), folder.path());
    worker.setTlsTrust(TlsTrust::pinned({ made.certificate(pinned) }));
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QVERIFY(runToEnd(worker));
    QCOMPARE(fellBack.size(), 1);
    // Refused during the handshake: no request ever reached the server, neither for the
    // package's ranges nor for its chunk index.
    QCOMPARE(https.requestedPaths().count(PackagePath), handshake ? 1 : 0);
    if (!handshake)
        QCOMPARE(https.requestedPaths(), QStringList());
}

QTEST_GUILESS_MAIN(tst_IncrementalDownload)
#include "tst_incrementaldownload.moc"
