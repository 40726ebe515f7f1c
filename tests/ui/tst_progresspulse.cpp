#include "offlinesettings.h"
#include "ui/update.h"

#include <QFrame>
#include <QTemporaryDir>
#include <QtTest>

// The bar's steps while the download has no declared size, from the start of a process.
class TestProgressPulse : public QObject
{
    Q_OBJECT

private slots:
    void pulseFromFreshProcess();
};

namespace {

int reportUnknownSize(Update &window, qlonglong bytesRead)
{
    window.slotProgress(bytesRead, -1, -1.0);
    return window.findChild<QFrame *>("frame_progress")->width();
}

} // namespace

void TestProgressPulse::pulseFromFreshProcess()
{
    QList<int> expected;
    for (int width = 55; width <= 695; width += 5) // grows by 5 up to nine tenths of the track
        expected << width;
    for (int i = 0; i < 10; ++i) // rests there
        expected << 699;
    for (int width = 51; width <= 96; width += 5) // the 140th report falls back, shifted by the remainder
        expected << width;

    QTemporaryDir sandbox;
    Update first(offlineSettings(sandbox.path()));
    Update second(offlineSettings(sandbox.path()));

    // The position belongs to the process: a second window carries on where the first stopped.
    QList<int> widths;
    for (int report = 1; report <= expected.size(); ++report)
        widths << reportUnknownSize(report <= 70 ? first : second, report * 4096LL);
    QCOMPARE(widths, expected);
}

QTEST_MAIN(TestProgressPulse)
#include "tst_progresspulse.moc"
