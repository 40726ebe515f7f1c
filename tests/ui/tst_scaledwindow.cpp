// The window on a screen scaled beyond 100 %, as the program sets up its scaling: the same
// window, larger, in device pixels, with its pictures read at that size and its text in
// proportion. The scale comes from QT_SCREEN_SCALE_FACTORS, which CTest sets per run
// (125 %, 150 %, 200 %); on Windows the display's scaling gives it, which the Windows check
// measures under wine.

#include "offlinesettings.h"
#include "ui/highdpi.h"
#include "ui/update.h"

#include <QFontInfo>
#include <QFrame>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

constexpr QSize DesignSize(860, 480);

qreal screenScale()
{
    return qEnvironmentVariable("QT_SCREEN_SCALE_FACTORS").toDouble();
}

// The mean difference of two pictures of one size, per colour channel, 0 to 255.
double meanDifference(const QImage &a, const QImage &b)
{
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    if (left.size() != right.size() || left.isNull())
        return 255;
    double sum = 0;
    for (int y = 0; y < left.height(); ++y) {
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    }
    return sum / (3.0 * left.width() * left.height());
}

// The background as a reader scaled to size reads it: what a sharp window shows.
QImage backgroundAt(const QSize &size)
{
    QImageReader reader(QStringLiteral(":/Image/Resource/bg/bgfootball.jpg"));
    reader.setScaledSize(size);
    return reader.read();
}

QRect deviceRect(const QRect &logical, qreal scale)
{
    return QRect(QPoint(qRound(logical.x() * scale), qRound(logical.y() * scale)), logical.size() * scale);
}

} // namespace

class TestScaledWindow : public QObject
{
    Q_OBJECT

public:
    // Before the application object exists, as the program's main() does.
    static void initMain() { HighDpi::enable(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowGrowsWithTheScreen();
    void backgroundIsReadAtTheScreensSize();
    void closeButtonDrawnFromTheLargePicture();
    void textKeepsItsProportion();

private:
    QTemporaryDir sandbox;
    std::unique_ptr<Update> window;
    qreal scale = 0;
    QImage shown; // the window as the screen shows it, in device pixels
};

void TestScaledWindow::initTestCase()
{
    scale = screenScale();
    QVERIFY2(scale > 1, "QT_SCREEN_SCALE_FACTORS names no scale beyond 100 %");
    QVERIFY(sandbox.isValid());
    window = std::make_unique<Update>(offlineSettings(sandbox.path()));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->devicePixelRatioF(), scale);
    shown = window->grab().toImage();
}

void TestScaledWindow::cleanupTestCase()
{
    window.reset();
}

// 1290 x 720 at 150 %: the design's 860 x 480 times the scale, every widget where the form
// puts it in the window's own units.
void TestScaledWindow::windowGrowsWithTheScreen()
{
    QCOMPARE(window->size(), DesignSize);
    QCOMPARE(shown.size(), DesignSize * scale);
    QCOMPARE(window->findChild<QPushButton *>("btn_topbar_close")->geometry(), QRect(820, 10, 28, 28));
    QCOMPARE(window->findChild<QFrame *>("frame_2")->geometry(), QRect(40, 449, 777, 10));
}

// Read at 860 x 480 and stretched, the picture would be blurred: the window shows it as a
// reader scaled straight to the device size reads it.
void TestScaledWindow::backgroundIsReadAtTheScreensSize()
{
    const QImage sharp = backgroundAt(DesignSize * scale);
    // The sky, the stands and the pitch above the status line: nothing else is drawn there.
    const QRect area = deviceRect(QRect(20, 60, 760, 280), scale);
    const double difference = meanDifference(shown.copy(area), sharp.copy(area));
    QVERIFY2(difference < 1.0, qPrintable(QString::number(difference)));

    // The same area stretched from the picture at 100 % differs visibly: the check can tell.
    const QImage stretched = backgroundAt(DesignSize).scaled(DesignSize * scale, Qt::IgnoreAspectRatio,
                                                            Qt::SmoothTransformation);
    QVERIFY(meanDifference(stretched.copy(area), sharp.copy(area)) > 3 * difference + 1.0);
}

// The close button from close_0_28_28@2x.png, scaled down smoothly to the device size, over
// the background.
void TestScaledWindow::closeButtonDrawnFromTheLargePicture()
{
    const QRect button = deviceRect(QRect(820, 10, 28, 28), scale);
    const auto composed = [&](const QString &picture) {
        QImage expected = backgroundAt(DesignSize * scale).copy(button).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage drawn(picture);
        drawn.setDevicePixelRatio(1); // a reader gives name@2x.png a ratio of 2
        QPainter painter(&expected);
        painter.drawImage(0, 0, drawn.scaled(button.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        return expected;
    };
    const QImage large = composed(QStringLiteral(":/Image/Resource/img/close_0_28_28@2x.png"));
    const QImage small = composed(QStringLiteral(":/Image/Resource/img/close_0_28_28.png"));
    const double fromLarge = meanDifference(shown.copy(button), large);
    const double fromSmall = meanDifference(shown.copy(button), small);
    QVERIFY2(fromLarge < 1.0 && fromLarge < fromSmall,
             qPrintable(QStringLiteral("%1 from the large picture, %2 from the small one").arg(fromLarge).arg(fromSmall)));
}

// Text set in the window's own pixels grows with it and stays inside its line, whatever
// resolution the platform claims for its fonts.
void TestScaledWindow::textKeepsItsProportion()
{
    auto *status = window->findChild<QLabel *>("label_left");
    QCOMPARE(QFontInfo(status->font()).pixelSize(), 12);

    // The status text's light pixels lie inside its line, and fill a good part of its height.
    const QRect line = deviceRect(status->geometry(), scale);
    int top = shown.height(), bottom = -1;
    for (int y = line.top() - line.height() / 2; y <= line.bottom() + line.height() / 2; ++y) {
        for (int x = line.left(); x < line.left() + line.width() / 2; ++x) {
            if (qGray(shown.pixel(x, y)) > 150) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    QVERIFY2(top >= line.top() && bottom <= line.bottom(), qPrintable(QStringLiteral("text rows %1 to %2, line %3 to %4")
                                                                          .arg(top).arg(bottom).arg(line.top()).arg(line.bottom())));
    QVERIFY2(bottom - top + 1 >= 9 * scale, qPrintable(QStringLiteral("text %1 rows high").arg(bottom - top + 1)));
}

QTEST_MAIN(TestScaledWindow)
#include "tst_scaledwindow.moc"
