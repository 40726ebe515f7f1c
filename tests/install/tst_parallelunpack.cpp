#include "install/growingpackage.h"
#include "install/packagearchive.h"
#include "install/parallelunpack.h"
#include "install/zipextract_p.h"

#include "rawzipwriter.h"
#include "testfiles.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

using E = RawZipEntry;
using FileTree = QMap<QString, QByteArray>;

// Many small deflated files in a few folders, stored files large enough to be written in
// several pieces, an empty file and an empty folder: what a game's package holds.
QList<RawZipEntry> gameEntries()
{
    QList<RawZipEntry> entries;
    for (int i = 0; i < 80; ++i) {
        const QByteArray name = "data/set" + QByteArray::number(i % 6) + "/file" + QByteArray::number(i) + ".txt";
        entries << E::file(name, ("line " + QByteArray::number(i) + '\n').repeated(500 + i * 41), E::Deflated);
    }
    entries << E::file("video/intro.bin", randomBytes(3 * 1024 * 1024, 7));
    entries << E::file("video/outro.bin", randomBytes(1024 * 1024 + 5, 8));
    entries << E::file("empty.txt", QByteArray()) << E::directory("saves/");
    return entries;
}

FileTree filesOf(const QList<RawZipEntry> &entries)
{
    FileTree files;
    for (const RawZipEntry &entry : entries) {
        if (!entry.name.endsWith('/'))
            files.insert(QString::fromUtf8(entry.name), entry.data);
    }
    return files;
}

FileTree readTree(const QString &root)
{
    FileTree tree;
    const QDir base(root);
    for (QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        tree.insert(base.relativeFilePath(path), readFile(path));
    }
    return tree;
}

qint64 bytesOf(const FileTree &files)
{
    qint64 total = 0;
    for (const QByteArray &contents : files)
        total += contents.size();
    return total;
}

// A package on disk, also offered as one still downloading: its tail in memory, its body
// readable up to what setWritten() allows.
struct PackageFiles
{
    explicit PackageFiles(const QList<RawZipEntry> &entries)
    {
        for (const RawZipEntry &entry : entries)
            writer.add(entry);
    }

    bool write(const QString &folder)
    {
        path = folder + QStringLiteral("/Tolva.zip");
        return writeFile(path, writer.archive());
    }

    std::shared_ptr<GrowingPackage> growing() const
    {
        // The last 128 KiB, as the updater fetches them first: a reader of the archive looks
        // for its end records in the last 64 KiB.
        const QByteArray bytes = writer.archive();
        const qint64 tailOffset = qMax<qint64>(0, bytes.size() - 128 * 1024);
        return std::make_shared<GrowingPackage>(path, path + QStringLiteral(".done"), bytes.size(),
                                                tailOffset, bytes.mid(int(tailOffset)));
    }

    RawZipWriter writer;
    QString path;
};

// Runs an unpacking on a thread of its own, so that a test can give up on one that hangs.
class UnpackingThread
{
public:
    UnpackingThread(const PackageArchive &package, const QString &folder, int threads)
        : m_thread(QThread::create([this, package, folder, threads] {
            m_result = ParallelUnpack::unpack(package, folder, threads, nullptr);
        }))
    {
        m_thread->start();
    }
    ~UnpackingThread() { m_thread->wait(); }

    // The result and its failure are read once waitForEnd() has seen the thread end.
    bool waitForEnd(int ms) { return m_thread->wait(ms); }
    int result() const { return m_result.code; }
    QString failure() const { return m_result.failure; }

private:
    ParallelUnpack::Result m_result{ 1, QString() };
    std::unique_ptr<QThread> m_thread;
};

} // namespace

class tst_ParallelUnpack : public QObject
{
    Q_OBJECT

private slots:
    void unpacksEveryEntry_data();
    void unpacksEveryEntry();
    void followsAGrowingPackage();
    void readsOnlyWhatTheDownloadAnnounced();
    void badEntryStopsTheOthers_data();
    void badEntryStopsTheOthers();
    void progressHandlerStopsEveryThread();
    void threadsForAPackage();
};

void tst_ParallelUnpack::unpacksEveryEntry_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("two threads") << 2;
    QTest::newRow("four threads") << 4;
    QTest::newRow("more threads than entries") << 200;
}

// Every file byte-exact, the progress told on one thread at a time, rising to the total.
void tst_ParallelUnpack::unpacksEveryEntry()
{
    QFETCH(int, threads);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QList<RawZipEntry> entries = gameEntries();
    PackageFiles package(entries);
    QVERIFY(package.write(folder.path()));
    const QString target = folder.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkpath(target));

    std::atomic<int> inside{ 0 };
    bool overlapped = false;
    QList<qint64> reports;
    const ParallelUnpack::Result result = ParallelUnpack::unpack(package.path, target, threads, [&](qint64 written) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        reports << written;
        QThread::usleep(50); // gives another thread the time to come in
        inside.fetch_sub(1);
        return true;
    });

    QCOMPARE(result.code, 0);
    QCOMPARE(result.failure, QString());
    const FileTree expected = filesOf(entries);
    QCOMPARE(readTree(target), expected);
    QVERIFY(QFileInfo(target + QStringLiteral("/saves")).isDir());
    QVERIFY(!overlapped);
    QVERIFY(!reports.isEmpty());
    QCOMPARE(reports.constLast(), bytesOf(expected));
    QVERIFY(std::is_sorted(reports.cbegin(), reports.cend()));
}

// The threads wait at the download's front and go on as it advances.
void tst_ParallelUnpack::followsAGrowingPackage()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QList<RawZipEntry> entries = gameEntries();
    PackageFiles files(entries);
    QVERIFY(files.write(folder.path()));
    const std::shared_ptr<GrowingPackage> growing = files.growing();
    const QString target = folder.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkpath(target));

    UnpackingThread unpacking(PackageArchive(growing), target, 4);
    const QList<RawZipSpan> spans = files.writer.spans();
    for (int i = 0; i < spans.size(); i += 7) {
        growing->setWritten(spans[i].begin);
        QVERIFY(!unpacking.waitForEnd(5));
    }
    growing->setWritten(growing->size());
    QVERIFY(unpacking.waitForEnd(30000));
    QCOMPARE(unpacking.result(), 0);
    QCOMPARE(readTree(target), filesOf(entries));
}

// The download's front as it truly is: the file holds the bytes announced and nothing after
// them until the next piece comes, pieces ending inside local headers and inside data. The
// threads read no byte past the front (a read past the file's end would fail the unpacking),
// and the package unpacks once every byte before its tail is there: the tail is in memory.
void tst_ParallelUnpack::readsOnlyWhatTheDownloadAnnounced()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QList<RawZipEntry> entries = gameEntries();
    PackageFiles files(entries);
    files.path = folder.filePath(QStringLiteral("Tolva.zip.part"));
    const QByteArray bytes = files.writer.archive();
    const std::shared_ptr<GrowingPackage> growing = files.growing();
    const qint64 tailOffset = growing->tailOffset();
    QFile body(files.path);
    QVERIFY(body.open(QIODevice::WriteOnly));
    const QString target = folder.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkpath(target));

    QList<qint64> fronts;
    for (const RawZipSpan &span : files.writer.spans())
        fronts << span.begin + 7 << (span.begin + span.end) / 2;
    fronts << tailOffset;
    std::sort(fronts.begin(), fronts.end());

    UnpackingThread unpacking(PackageArchive(growing), target, 4);
    for (const qint64 front : qAsConst(fronts)) {
        if (front <= body.size() || front > tailOffset)
            continue;
        QVERIFY(body.write(bytes.mid(int(body.size()), int(front - body.size()))) > 0);
        QVERIFY(body.flush());
        growing->setWritten(front);
        // Time for the threads to come to the front and try to read past it.
        const bool ended = unpacking.waitForEnd(2);
        if (front == fronts.first())
            QVERIFY(!ended);
    }
    QCOMPARE(body.size(), tailOffset);
    const bool ended = unpacking.waitForEnd(30000);
    if (!ended)
        growing->abandon(); // lets the thread end before the test fails
    QVERIFY(ended);
    QCOMPARE(unpacking.result(), 0);
    QCOMPARE(readTree(target), filesOf(entries));
}

void tst_ParallelUnpack::badEntryStopsTheOthers_data()
{
    QTest::addColumn<bool>("growing");
    QTest::addColumn<int>("threads");
    QTest::newRow("complete package, one thread") << false << 1;
    QTest::newRow("complete package, four threads") << false << 4;
    // The others wait for bytes that do not come: they are woken to stop.
    QTest::newRow("downloading, four threads") << true << 4;
}

// A damaged entry (its CRC-32 does not match) fails the whole unpacking with the extraction's
// code for it, at once, whatever the other threads are doing.
void tst_ParallelUnpack::badEntryStopsTheOthers()
{
    QFETCH(bool, growing);
    QFETCH(int, threads);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QList<RawZipEntry> entries;
    for (int i = 0; i < 12; ++i)
        entries << E::file("before" + QByteArray::number(i), randomBytes(20000, quint32(i)), E::Deflated);
    E damaged = E::file("damaged.bin", randomBytes(300000, 99), E::Deflated);
    damaged.crc = RawZipWriter::crc32(damaged.data) ^ 1u;
    entries << damaged;
    for (int i = 0; i < 12; ++i)
        entries << E::file("after" + QByteArray::number(i), randomBytes(20000, quint32(50 + i)), E::Deflated);
    PackageFiles files(entries);
    QVERIFY(files.write(folder.path()));
    const QString target = folder.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkpath(target));

    std::shared_ptr<GrowingPackage> package;
    if (growing) {
        package = files.growing();
        package->setWritten(files.writer.spans().at(12).end); // up to the damaged entry's end
    }
    UnpackingThread unpacking(growing ? PackageArchive(package) : PackageArchive(files.path), target, threads);
    const bool ended = unpacking.waitForEnd(20000);
    if (!ended && package)
        package->abandon(); // lets the thread end before the test fails
    QVERIFY(ended);
    QCOMPARE(unpacking.result(), -19);
    // The entry that failed, not one that another thread's stop cut short.
    QCOMPARE(unpacking.failure(),
             QStringLiteral("entry 12, \"damaged.bin\": damaged data (not the size or the CRC-32 the entry declares)"));
    QVERIFY(!package || !package->isAbandoned());
}

void tst_ParallelUnpack::progressHandlerStopsEveryThread()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    PackageFiles package(gameEntries());
    QVERIFY(package.write(folder.path()));
    const QString target = folder.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkpath(target));

    int calls = 0;
    int callsAfterStop = 0;
    bool stopped = false;
    const ParallelUnpack::Result result = ParallelUnpack::unpack(package.path, target, 4, [&](qint64) {
        if (stopped)
            ++callsAfterStop;
        stopped = ++calls == 3;
        return !stopped;
    });

    QCOMPARE(result.code, -19);
    QCOMPARE(result.failure, QStringLiteral("stopped"));
    QCOMPARE(callsAfterStop, 0);
    QVERIFY(readTree(target).size() < filesOf(gameEntries()).size());
}

void tst_ParallelUnpack::threadsForAPackage()
{
    const int cores = QThread::idealThreadCount();
    QCOMPARE(ParallelUnpack::threadsFor(1), 1);
    QCOMPARE(ParallelUnpack::threadsFor(0), 1);
    QCOMPARE(ParallelUnpack::threadsFor(5000), qBound(1, cores, 4));
    QCOMPARE(ParallelUnpack::threadsFor(2), qBound(1, cores, 2));
}

QTEST_GUILESS_MAIN(tst_ParallelUnpack)
#include "tst_parallelunpack.moc"
