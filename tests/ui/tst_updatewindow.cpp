/*
 * Drives the updater window through its slots, handlers and synthesized mouse and key events, then
 * compares its texts, style sheets, geometry and taskbar state with expected values. A fresh
 * window, with a download folder of its own, is built before each test row and destroyed after it;
 * tests that need a real transfer build another window against a local HTTP server. The bar moves
 * by animation, so a width after a partial report is checked once the animations have ended, or by
 * polling. Speed figures are timed by a clock the test advances by hand. The layout is compared
 * with the designer's form file, parsed here.
 */
#include "minihttpserver.h"
#include "messagecapture.h"
#include "offlinesettings.h"
#include "ui/taskbarprogress.h"
#include "ui/update.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

namespace {

// The style strings are compared character by character with what the window sets, so a changed
// space or semicolon there needs the same change here.
const QString KnownStyle = QStringLiteral("background-color: #3498db;");
const QString UnknownStyle = QStringLiteral(
    "background: qlineargradient(spread:repeat, x1:0, y1:0, x2:1, y2:0, stop:0 #3498db, stop:0.5 #2980b9, stop:1 #3498db);");
const QString CompleteStyle = QStringLiteral("background-color: #2ecc71;");
// Shared by two waits: the pause before a download is retried, and an installation held up by a
// file in use.
const QString RetryPendingStyle = QStringLiteral("background-color: #f39c12;");
const QString FailedStyle = QStringLiteral("background-color: #e74c3c;");
// Text in the window's own pixels, like its geometry: both grow together with the screen's scale.
const QString LabelStyle = QStringLiteral("color: #e2e2e2;\nfont: 75 12px \"微软雅黑\";\nbackground:0;");

// Answers a GET with a declared length and a first chunk of the body, then holds the rest
// back for as long as the test runs: a download that is still going on.
class StalledServer : public QTcpServer
{
public:
    // The constructor wires up the whole server: each connection gets a handler that answers
    // whatever arrives, so a test just creates the object and passes url() to the window.
    StalledServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = nextPendingConnection();
            // The socket is also the connection's context object, so the handler goes away with
            // the socket it captured.
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                // The header promises 1000000 bytes and 100000 follow, so the client keeps waiting
                // for the other 900000 and the download neither completes nor fails by itself.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
                socket->write(QByteArray(100000, 'x')); // more than the file buffers
            });
            // Remembered for dropClients(). The list does not own the sockets: QTcpServer is the
            // parent of the connections it hands out.
            clients.append(socket);
        });
        // With no port given the system picks a free one, so parallel runs do not collide. url()
        // reads the port back and is meaningful only once this call has succeeded, which is why
        // the test checks isListening() first.
        listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(serverPort()); }
    // Ends the stall from the server's side: abort() closes each connection at once, and the
    // client sees a body that stops short of its declared length.
    void dropClients()
    {
        for (QTcpSocket *socket : qAsConst(clients))
            socket->abort();
    }

private:
    QList<QTcpSocket *> clients;
};

// A clock the test sets and beats itself.
class ManualRateClock : public RateClock
{
public:
    // Time stands still between calls of advance(), so a speed computed from two reports comes out
    // the same on a slow machine as on a fast one.
    qint64 now() const override { return time; }
    void startBeating() override { beating = true; }
    void stopBeating() override { beating = false; }
    bool isBeating() const override { return beating; }

    // Moves the time without giving a beat. The two are separate so that a test can check that a
    // report alone changes nothing on screen and that the next beat does.
    void advance(qint64 ms) { time += ms; }
    // A beat as the window's own clock gives one, only while it beats.
    void beatIfBeating()
    {
        if (beating)
            emit beat();
    }

private:
    qint64 time = 100000;
    bool beating = false;
};

} // namespace

// Qt Test runs the private slots in order of declaration: initTestCase() once, then init() and
// cleanup() around each test, or around each row if it has data. A slot named like a test with
// _data added supplies that test's rows. It runs before init(), so it must not use the window
// member, which is null then.
class TestUpdateWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void widgetsInDrawingOrder();
    void widgetGeometry_data();
    void widgetGeometry();
    void styleSheets_data();
    void styleSheets();
    void textsAndAlignment();
    void windowSettings();
    void barStartsAtMinimum();
    void iconLoaded();
    void backgroundLoadedAndShared();

    void progressDisplay_data();
    void progressDisplay();
    void incrementalProgressDisplay_data();
    void incrementalProgressDisplay();
    void completionStopsRunningAnimations();
    void knownProgressUndoesGradient();
    void reportAfterCompletionIsHandledAgain();
    void widthsFollowTheTrack();

    void dragFromWindowPoint();
    void rightButtonBeforeAnyLeftPress();
    void rightButtonAfterLeftPress();
    void pressInsideCloseButtonKeepsOffset();

    void closeButtonQuitsDuringDownload();

    void failureLooks_data();
    void failureLooks();
    void retryButtonStartsANewRound();
    void heldFileLooks();
    void speedAndTimeLeft_data();
    void speedAndTimeLeft();
    void retryAfterARefusedPackageShowsTheNewDownload();

    void keyboardRoadToRetry_data();
    void keyboardRoadToRetry();
    void keysThatCloseTheWindow_data();
    void keysThatCloseTheWindow();
    void taskbarFollowsTheLooks_data();
    void taskbarFollowsTheLooks();

private:
    template<typename T>
    T *widget(const char *name) const
    {
        // The search goes through all descendants, so the bar is found although it sits inside the
        // track. The result is null if the name is unknown or the widget is not a T.
        return window->findChild<T *>(QLatin1String(name));
    }
    QFrame *bar() const { return widget<QFrame>("frame_progress"); }
    // Until every animation of the bar has run to its end (each deletes itself then).
    void waitForBarAnimations() const
    {
        // The macro keeps the event loop running while it polls, which is what lets the animations
        // advance. On a timeout it records the failure and returns from this helper only; the
        // calling test goes on to its next line.
        QTRY_VERIFY(bar()->findChildren<QPropertyAnimation *>().isEmpty());
    }
    QLabel *status() const { return widget<QLabel>("label_left"); }
    void press(QWidget *target, Qt::MouseButton button, const QPoint &global);
    void moveTo(const QPoint &global, Qt::MouseButtons buttons);
    // A key as the keyboard delivers it: to the focused widget, else to the active window.
    static void pressKey(QWidget *activeWindow, Qt::Key key);

    QString newWindowFolder();

    // One folder for the whole run: the workers of the windows end on their own threads
    // and must not find it gone (they would create it again). Each window downloads into
    // a folder of its own there: on Windows the download file a worker holds open cannot
    // be replaced by the next window's worker.
    QTemporaryDir sandbox;
    // Numbers the folders and is never reset, so no two windows of a run share one.
    int windowCount = 0;
    // Declared after the sandbox, so that at destruction a window still held here would go before
    // the folder it downloads into.
    std::unique_ptr<Update> window;
};

// German writes a decimal comma: a status line that followed the locale would show "50,0%" and
// fail the text comparisons of the later tests. A failed check in here makes Qt Test skip those
// tests altogether.
void TestUpdateWindow::initTestCase()
{
    // Before any window exists: the pictures are registered when the program starts.
    for (const char *path : {":/Image/Resource/icon.ico", ":/Image/Resource/bg/bgfootball.jpg",
                             ":/Image/Resource/img/close_0_28_28.png", ":/Image/Resource/img/close_1_28_28.png",
                             ":/Image/Resource/img/close_2_28_28.png", ":/Image/Resource/img/close_0_28_28@2x.png",
                             ":/Image/Resource/img/close_1_28_28@2x.png", ":/Image/Resource/img/close_2_28_28@2x.png"})
        QVERIFY2(QFile::exists(QLatin1String(path)), path);

    // Numbers in the status line must not follow the user's locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QVERIFY(sandbox.isValid());
}

// Makes the folder as well as naming it: window1, window2 and so on, all inside the sandbox.
QString TestUpdateWindow::newWindowFolder()
{
    const QString folder = sandbox.filePath(QStringLiteral("window%1").arg(++windowCount));
    QDir().mkpath(folder);
    return folder;
}

// A new window for each row means that drag offset, texts and bar start from what the constructor
// leaves. The pulse's position for unknown sizes is the exception: it belongs to the process and
// carries over from one window to the next.
void TestUpdateWindow::init()
{
    window = std::make_unique<Update>(offlineSettings(newWindowFolder()));
}

// Without this the assignment in init() would build the next window before destroying the old one,
// and two would exist for a moment.
void TestUpdateWindow::cleanup()
{
    window.reset();
}

void TestUpdateWindow::widgetsInDrawingOrder()
{
    QWidget *frame = widget<QFrame>("frame");
    QVERIFY(frame);
    QCOMPARE(frame->parentWidget(), window.get());
    QStringList names;
    // children() lists direct children in stacking order, and may hold objects that are not
    // widgets, hence the filter. The bar does not appear among the names because its parent is
    // frame_2, which is checked separately below.
    for (QObject *child : frame->children())
        if (child->isWidgetType())
            names << child->objectName();
    // Later siblings are drawn above earlier ones: the background covers "label" only.
    QCOMPARE(names, QStringList({"label", "label_bg", "btn_topbar_close", "label_left", "label_right", "frame_2",
                                      "btn_retry"}));
    QCOMPARE(bar()->parentWidget(), widget<QFrame>("frame_2"));

    auto *layout = qobject_cast<QHBoxLayout *>(window->layout());
    // The cast gives null for any other kind of layout, so this check also proves the type before
    // the lines below use the pointer.
    QVERIFY(layout);
    QCOMPARE(layout->objectName(), QStringLiteral("horizontalLayout"));
    QCOMPARE(layout->spacing(), 6);
    // The geometry test relies on this: it expects a widget without a geometry in the form to fill
    // the window exactly.
    QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(layout->count(), 1);
    QCOMPARE(layout->itemAt(0)->widget(), frame);
}

namespace {

// What the form says about one widget. A default QRect or QSize is invalid, and that is how
// widgetGeometry_data() recognizes a geometry or a minimum the form does not give.
struct FormGeometry
{
    QRect geometry;
    QSize minimum;
    // Filled in by readForm() as soon as the widget is met, so unlike the other two it holds a
    // usable value even if the form sets no limit.
    QSize maximum;
};

// Expects the reader on the start of a <property>. The first step enters <size>, the next ones
// read its children, and the loop ends at </size>. The reader is left there; readForm() simply
// reads on past the closing property tag.
QSize sizeIn(QXmlStreamReader &form)
{
    QSize size;
    while (form.readNextStartElement()) {
        // Not skipped but entered: the next call of readNextStartElement() then yields the
        // children of <size>.
        if (form.name() == QLatin1String("size")) {
            continue;
        } else if (form.name() == QLatin1String("width")) {
            size.setWidth(form.readElementText().toInt());
        } else if (form.name() == QLatin1String("height")) {
            size.setHeight(form.readElementText().toInt());
        } else {
            form.skipCurrentElement();
        }
    }
    return size;
}

// Expects the reader on the start of a <property>, like sizeIn(), but leaves it on the closing tag
// of that property.
QRect rectIn(QXmlStreamReader &form)
{
    QRect rect;
    form.readNextStartElement(); // <rect>
    while (form.readNextStartElement()) {
        // Reading the text moves the reader to the closing tag, which has the same name as the
        // opening one, so the comparisons below still see the right element.
        const int value = form.readElementText().toInt();
        // Moving keeps the size and setting the size keeps the corner, so the four values may come
        // in any order.
        if (form.name() == QLatin1String("x"))
            rect.moveLeft(value);
        else if (form.name() == QLatin1String("y"))
            rect.moveTop(value);
        else if (form.name() == QLatin1String("width"))
            rect.setWidth(value);
        else if (form.name() == QLatin1String("height"))
            rect.setHeight(value);
    }
    form.skipCurrentElement(); // </property>
    return rect;
}

// Every widget's geometry and size limits as the form file gives them: the oracle of the
// window's layout is the designer's file, not numbers copied from it.
QMap<QString, FormGeometry> readForm()
{
    // Keyed by object name, so the rows built from it come in alphabetical order, not in the order
    // of the form.
    QMap<QString, FormGeometry> widgets;
    QFile file(QStringLiteral(TOLVA_UPDATE_FORM));
    // The caller notices an empty map and fails; the form's path is the message it prints.
    if (!file.open(QIODevice::ReadOnly))
        return widgets;
    QXmlStreamReader form(&file);
    // Works as a stack: a start tag pushes a name and its end tag pops it, so a property found
    // after a nested widget has closed is again credited to the outer one.
    QStringList names; // of the widgets being read, innermost last
    while (!form.atEnd()) {
        form.readNext();
        if (form.isEndElement() && form.name() == QLatin1String("widget")) {
            names.removeLast();
            continue;
        }
        if (!form.isStartElement())
            continue;
        if (form.name() == QLatin1String("widget")) {
            names += form.attributes().value(QLatin1String("name")).toString();
            // Qt's own value for a widget without a maximum, which is what maximumSize() returns
            // for it. A maximumSize property read later overwrites it. The access by name also
            // creates the entry, so a widget without any of the three properties still gets a row.
            widgets[names.last()].maximum = QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            continue;
        }
        // Properties may also stand outside any widget, where names.last() would have nothing to
        // return.
        if (form.name() != QLatin1String("property") || names.isEmpty())
            continue;
        const QStringRef property = form.attributes().value(QLatin1String("name"));
        // The reference stays good while the helpers below move the reader, since they do not
        // touch the map.
        FormGeometry &widget = widgets[names.last()];
        if (property == QLatin1String("geometry")) {
            widget.geometry = rectIn(form);
        } else if (property == QLatin1String("minimumSize")) {
            widget.minimum = sizeIn(form);
        } else if (property == QLatin1String("maximumSize")) {
            widget.maximum = sizeIn(form);
        }
    }
    // A form that breaks off in the middle counts as unreadable: half a map would quietly check
    // fewer widgets.
    return form.hasError() ? QMap<QString, FormGeometry>() : widgets;
}

} // namespace

void TestUpdateWindow::widgetGeometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("maximum");

    const QMap<QString, FormGeometry> form = readForm();
    // One entry would be the window alone, which gets no row below, so no widget would be compared
    // at all.
    QVERIFY2(form.size() > 1, TOLVA_UPDATE_FORM);
    for (auto it = form.cbegin(); it != form.cend(); ++it) {
        const FormGeometry &widget = it.value();
        // An absent minimum is read as the invalid size (-1, -1), while a widget without one
        // reports (0, 0).
        QSize minimum = widget.minimum;
        if (!minimum.isValid())
            minimum = QSize(0, 0);
        QRect geometry = widget.geometry;
        // A widget without a geometry of its own sits in the window's margin-less layout.
        if (!geometry.isValid())
            geometry = QRect(QPoint(0, 0), form.value(QStringLiteral("UpdateClass")).geometry.size());
        if (it.key() == QLatin1String("UpdateClass"))
            continue; // the window itself: its size is checked below
        QTest::newRow(qPrintable(it.key())) << it.key() << geometry << minimum << widget.maximum;
    }
}

void TestUpdateWindow::widgetGeometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QSize, minimum);
    QFETCH(QSize, maximum);

    // The layout places its widgets when the window is shown; before that the outer frame would
    // not yet have the window's size.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The window has no row of its own, so its size is checked again with each widget.
    QCOMPARE(window->size(), readForm().value(QStringLiteral("UpdateClass")).geometry.size());
    auto *w = window->findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(w->minimumSize(), minimum);
    QCOMPARE(w->maximumSize(), maximum);
}

void TestUpdateWindow::styleSheets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("styleSheet");

    QTest::newRow("frame") << "frame" << "border:0;margin:0;padding:0";
    QTest::newRow("label") << "label" << "color: #e2e2e2;\nfont: 75 16px \"黑体\";\nbackground:0;";
    // This label gets its picture as a pixmap, which backgroundLoadedAndShared() examines, so no
    // style sheet is expected.
    QTest::newRow("label_bg") << "label_bg" << "";
    QTest::newRow("close button")
        << "btn_topbar_close"
        << "QPushButton{\n\tborder:0;\n\tmargin:0;\n\timage: url(:/Image/Resource/img/close_0_28_28.png);\n}\n"
           "QPushButton:hover{\n\t\n\timage: url(:/Image/Resource/img/close_1_28_28.png);\n}\n"
           "QPushButton:pressed{\n\timage: url(:/Image/Resource/img/close_2_28_28.png);\n}\n";
    QTest::newRow("label_left") << "label_left" << LabelStyle;
    QTest::newRow("label_right") << "label_right" << LabelStyle;
    QTest::newRow("track, replaced") << "frame_2" << "background-color: #ecf0f1; border-radius: 4px;";
    QTest::newRow("bar, replaced") << "frame_progress" << KnownStyle;
    QTest::newRow("retry button")
        << "btn_retry"
        << "QPushButton{\n\tborder:0;\n\tborder-radius:4px;\n\tcolor:#ffffff;\n\tbackground-color:#3498db;\n"
           "\tfont: 75 12px \"微软雅黑\";\n}\nQPushButton:hover{\n\tbackground-color:#5dade2;\n}\n"
           "QPushButton:pressed{\n\tbackground-color:#2980b9;\n}\nQPushButton:focus{\n\tborder:2px solid #ffffff;\n}";
}

// The window is neither shown nor sent a report first, so the rows describe the styles as the
// constructor leaves them.
void TestUpdateWindow::styleSheets()
{
    QFETCH(QString, name);
    QFETCH(QString, styleSheet);
    auto *w = window->findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(w->styleSheet(), styleSheet);
}

void TestUpdateWindow::textsAndAlignment()
{
    QCOMPARE(status()->text(), QStringLiteral("正在获取版本信息"));
    QCOMPARE(status()->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(status()->margin(), 0);
    QCOMPARE(widget<QLabel>("label_right")->text(), QString());
    QCOMPARE(widget<QLabel>("label_right")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(widget<QLabel>("label")->text(), QString());
    QCOMPARE(widget<QLabel>("label")->alignment(), Qt::AlignCenter);
    QCOMPARE(widget<QPushButton>("btn_topbar_close")->text(), QString());
    QCOMPARE(widget<QFrame>("frame_2")->frameShape(), QFrame::StyledPanel);
    QCOMPARE(bar()->frameShadow(), QFrame::Raised);
}

void TestUpdateWindow::windowSettings()
{
    QCOMPARE(window->objectName(), QStringLiteral("UpdateClass"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Update"));
    QVERIFY(window->isWindow());
    // The mask removes the bits that tell the type of window and leaves the hints. Comparing for
    // equality means that a further hint, such as staying on top, would fail as well.
    QCOMPARE(window->windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
}

// The bar's geometry is relative to the track, its parent, so x = 0 is the left end of the track
// and not of the window.
void TestUpdateWindow::barStartsAtMinimum()
{
    // The constructor asks for width 0; the bar's minimum keeps it 8 wide.
    QCOMPARE(bar()->geometry(), QRect(0, 0, 8, 10));
    QCOMPARE(bar()->styleSheet(), KnownStyle);
}

void TestUpdateWindow::iconLoaded()
{
    const QIcon icon = window->windowIcon();
    QVERIFY(!icon.isNull());
    QVERIFY(icon.availableSizes().contains(QSize(256, 225)));
    // QIcon may return a smaller pixmap than the one asked for, so the size is compared before
    // single pixels are read.
    const QImage image = icon.pixmap(QSize(256, 225)).toImage();
    QCOMPARE(image.size(), QSize(256, 225));
    QVERIFY(image.hasAlphaChannel());
    // A transparent corner and an opaque centre show that the icon's alpha channel survived the
    // loading and was not flattened to one value.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(128, 112)), 255);
}

// Read once per window at its size (scaled by the reader, not stretched when painted) from
// the movie player all windows share.
void TestUpdateWindow::backgroundLoadedAndShared()
{
    const QPixmap background = widget<QLabel>("label_bg")->pixmap(Qt::ReturnByValue);
    QCOMPARE(background.size(), QSize(860, 480));
    QCOMPARE(background.devicePixelRatio(), 1.0);
    const QImage frame = background.toImage();
    // A real picture, not a blank: the sky at the top is darker than the lit grass.
    QVERIFY(qGray(frame.pixel(430, 5)) < qGray(frame.pixel(430, 300)));

    // Built while the first window still exists, so both hold the picture at the same time, and in
    // a folder of its own because its worker runs beside the first one's.
    Update second(offlineSettings(newWindowFolder()));
    QCOMPARE(second.findChild<QLabel *>("label_bg")->pixmap(Qt::ReturnByValue).toImage(), frame);
}

void TestUpdateWindow::progressDisplay_data()
{
    QTest::addColumn<qlonglong>("bytesRead");
    QTest::addColumn<qlonglong>("totalBytes");
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("width"); // -1: the pulse decides, see tst_progresspulse

    // Exactly 118 x 1048576: the megabytes on screen are counted in units of 1048576 bytes, and
    // this total shows as a round 118.0.
    const qlonglong total = 123731968;
    QTest::newRow("0 % with a total") << 0LL << total << 0.0 << "下载进度: 0.0% (0.0/118.0 MB)" << KnownStyle << 8;
    // Half of the track's 777 pixels is 388.5, and the fraction is dropped: 388. The other partial
    // widths follow the same rule.
    QTest::newRow("50 %") << 61865984LL << total << 50.0 << "下载进度: 50.0% (59.0/118.0 MB)" << KnownStyle << 388;
    // Neither the text nor the bar may look complete too early: the text stays at 99.9 instead of
    // rounding up to 100.0, and 99.95 % of 777 is 776.6, so the bar stops one pixel short.
    QTest::newRow("99.95 % shows 99.9")
        << 123600000LL << total << 99.95 << "下载进度: 99.9% (117.9/118.0 MB)" << KnownStyle << 776;
    // 123456789 / 1048576 is 117.74, so 117.7 is expected; counted in millions it would read
    // 123.5. For the width, 1.2 % of 777 is 9.3, just above the minimum of 8.
    QTest::newRow("megabytes of 123456789 bytes")
        << 1572864LL << 123456789LL << 1.2 << "下载进度: 1.2% (1.5/117.7 MB)" << KnownStyle << 9;
    // Zero bytes of zero satisfies "all bytes read", yet this must not count as complete: a total
    // of 0 shows the ordinary progress look.
    QTest::newRow("total 0, progress 0") << 0LL << 0LL << 0.0 << "下载进度: 0.0% (0.0/0.0 MB)" << KnownStyle << 8;
    // Either sign is enough for completion: a progress of 100, as here, or at least as many bytes
    // as declared, as in the next two rows.
    QTest::newRow("100 % with fewer bytes") << 1000LL << 2000LL << 100.0 << "下载完成" << CompleteStyle << 777;
    QTest::newRow("all bytes below 100 %") << 2000LL << 2000LL << 99.0 << "下载完成" << CompleteStyle << 777;
    QTest::newRow("more bytes than declared") << 2001LL << 2000LL << 50.0 << "下载完成" << CompleteStyle << 777;
    // A negative progress decides by itself: the unknown-size look appears although a total is
    // given.
    QTest::newRow("negative progress with a total")
        << 1048576LL << 5000000LL << -1.0 << "已下载: 1.0 MB" << UnknownStyle << -1;
    QTest::newRow("no total, 1.5 MB") << 1572864LL << -1LL << -1.0 << "已下载: 1.5 MB" << UnknownStyle << -1;
    QTest::newRow("no total, 117.7 MB") << 123456789LL << -1LL << -1.0 << "已下载: 117.7 MB" << UnknownStyle << -1;
}

void TestUpdateWindow::progressDisplay()
{
    QFETCH(qlonglong, bytesRead);
    QFETCH(qlonglong, totalBytes);
    QFETCH(double, progress);
    QFETCH(QString, text);
    QFETCH(QString, style);
    QFETCH(int, width);

    window->slotProgress(bytesRead, totalBytes, progress);
    // Text and style change within the call itself and are compared at once; the width alone needs
    // the wait.
    QCOMPARE(status()->text(), text);
    QCOMPARE(bar()->styleSheet(), style);
    waitForBarAnimations();
    if (width >= 0) {
        QCOMPARE(bar()->geometry(), QRect(0, 0, width, 10));
    } else {
        // The exact width depends on how many unknown-size reports earlier rows have made in this
        // process, so just the pulse's range is checked: from 51 after a fall back up to 699, nine
        // tenths of 777.
        QVERIFY(bar()->width() >= 51 && bar()->width() <= 699);
        QCOMPARE(bar()->height(), 10);
    }
}

void TestUpdateWindow::incrementalProgressDisplay_data()
{
    QTest::addColumn<qlonglong>("bytesRead");
    QTest::addColumn<qlonglong>("totalBytes");
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("width");

    // 37.5 % of 777 is 291.4, cut to 291. The last word of the text marks the incremental transfer
    // and is the one difference from an ordinary download.
    QTest::newRow("37.5 %") << 12897485LL << 34393293LL << 37.5 << "下载进度: 37.5% (12.3/32.8 MB, 增量)" << KnownStyle
                            << 291;
    QTest::newRow("99.95 % shows 99.9") << 34380000LL << 34393293LL << 99.95
                                        << "下载进度: 99.9% (32.8/32.8 MB, 增量)" << KnownStyle << 776;
    // Complete is complete, however the package came.
    QTest::newRow("all bytes") << 34393293LL << 34393293LL << 100.0 << "下载完成" << CompleteStyle << 777;
}

// The bytes an incremental update fetches, marked as such; the looks are those of any download.
void TestUpdateWindow::incrementalProgressDisplay()
{
    QFETCH(qlonglong, bytesRead);
    QFETCH(qlonglong, totalBytes);
    QFETCH(double, progress);
    QFETCH(QString, text);
    QFETCH(QString, style);
    QFETCH(int, width);

    window->slotIncrementalProgress(bytesRead, totalBytes, progress);
    QCOMPARE(status()->text(), text);
    QCOMPARE(bar()->styleSheet(), style);
    waitForBarAnimations();
    QCOMPARE(bar()->geometry(), QRect(0, 0, width, 10));
}

// The first two reports start animations that get no time to run before completion arrives.
// Completion has to set the full width at once and end them: one left running towards 60 % would
// pull the bar back to 466 during the wait.
void TestUpdateWindow::completionStopsRunningAnimations()
{
    window->slotProgress(10, 100, 10.0);
    window->slotProgress(60, 100, 60.0);
    window->slotProgress(100, 100, 100.0);
    QCOMPARE(bar()->width(), 777);
    waitForBarAnimations();
    QCOMPARE(bar()->geometry(), QRect(0, 0, 777, 10));
    QCOMPARE(bar()->styleSheet(), CompleteStyle);
    QCOMPARE(status()->text(), QStringLiteral("下载完成"));
}

// The pulse leaves the bar somewhere along the track; a report with a known size must bring it to
// the true share from there, and replace the gradient as well.
void TestUpdateWindow::knownProgressUndoesGradient()
{
    window->slotProgress(4096, -1, -1.0);
    QCOMPARE(bar()->styleSheet(), UnknownStyle);
    window->slotProgress(50, 100, 50.0);
    QCOMPARE(bar()->styleSheet(), KnownStyle);
    waitForBarAnimations();
    QCOMPARE(bar()->width(), 388);
}

// Completion is not a final state: a later report takes the bar back from 777 to 388 and restores
// the colour. With totals of 50 and 100 bytes both megabyte figures round to 0.0.
void TestUpdateWindow::reportAfterCompletionIsHandledAgain()
{
    window->slotProgress(100, 100, 100.0);
    window->slotProgress(50, 100, 50.0);
    waitForBarAnimations();
    QCOMPARE(bar()->width(), 388);
    QCOMPARE(bar()->styleSheet(), KnownStyle);
    QCOMPARE(status()->text(), QStringLiteral("下载进度: 50.0% (0.0/0.0 MB)"));
}

// A track of 600 instead of 777 pixels shows that the bar's width is computed from the track as it
// is at the time of the report: half gives 300, completion 600.
void TestUpdateWindow::widthsFollowTheTrack()
{
    widget<QFrame>("frame_2")->setGeometry(40, 449, 600, 10);
    window->slotProgress(50, 100, 50.0);
    waitForBarAnimations();
    QCOMPARE(bar()->width(), 300);
    window->slotProgress(100, 100, 100.0);
    QCOMPARE(bar()->width(), 600);
}

// Presses go to the widget under the cursor and reach the window only if that widget
// passes them on, as the real event delivery does.
void TestUpdateWindow::press(QWidget *target, Qt::MouseButton button, const QPoint &global)
{
    // The real cursor is moved as well as the event's position, so that code asking QCursor and
    // code reading the event see the same point.
    QCursor::setPos(global);
    QMouseEvent event(QEvent::MouseButtonPress, target->mapFromGlobal(global), global, button, button, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    // The release names the button that went up, while the set of buttons still held is already
    // empty.
    QMouseEvent release(QEvent::MouseButtonRelease, target->mapFromGlobal(global), global, button, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Delivers the move to the background, which covers the window. A move has no button of its own;
// the held ones are passed in the separate set.
void TestUpdateWindow::moveTo(const QPoint &global, Qt::MouseButtons buttons)
{
    QCursor::setPos(global);
    QWidget *background = widget<QLabel>("label_bg");
    QMouseEvent event(QEvent::MouseMove, background->mapFromGlobal(global), global, Qt::NoButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(background, &event);
}

// The window keeps the grabbed point (100, 50) under the cursor: 340 - 100 = 240 and 230 - 50 =
// 180. The second move goes back past the start, so the position must come from the stored offset
// and not from added-up steps.
void TestUpdateWindow::dragFromWindowPoint()
{
    window->move(200, 150);
    press(widget<QLabel>("label_bg"), Qt::LeftButton, QPoint(300, 200)); // window point (100, 50)
    moveTo(QPoint(340, 230), Qt::LeftButton);
    QCOMPARE(window->pos(), QPoint(240, 180));
    moveTo(QPoint(120, 90), Qt::LeftButton);
    QCOMPARE(window->pos(), QPoint(20, 40));
    QCOMPARE(window->mapFromGlobal(QPoint(120, 90)), QPoint(100, 50));
}

void TestUpdateWindow::rightButtonBeforeAnyLeftPress()
{
    window->move(200, 150);
    press(widget<QLabel>("label_bg"), Qt::RightButton, QPoint(300, 200));
    moveTo(QPoint(310, 220), Qt::RightButton);
    // No offset yet: the top-left corner jumps to the cursor.
    QCOMPARE(window->pos(), QPoint(310, 220));
}

void TestUpdateWindow::rightButtonAfterLeftPress()
{
    window->move(200, 150);
    press(widget<QLabel>("label_bg"), Qt::LeftButton, QPoint(300, 200)); // offset (-100, -50)
    moveTo(QPoint(320, 200), Qt::LeftButton);
    QCOMPARE(window->pos(), QPoint(220, 150));
    press(widget<QLabel>("label_bg"), Qt::RightButton, QPoint(600, 400)); // window point (380, 250)
    moveTo(QPoint(610, 400), Qt::RightButton);
    // The right press must not replace the offset of the left one: (610 - 100, 400 - 50) is (510,
    // 350). Taking the new point (380, 250) as offset would give (230, 150).
    QCOMPARE(window->pos(), QPoint(510, 350));
}

void TestUpdateWindow::pressInsideCloseButtonKeepsOffset()
{
    window->move(200, 150);
    press(widget<QLabel>("label_bg"), Qt::LeftButton, QPoint(300, 200)); // offset (-100, -50)
    // The middle of the button, whose 28 x 28 pixels begin at (820, 10).
    const QPoint insideClose = window->mapToGlobal(QPoint(834, 24));

    // The button passes the right button on to the window; the window ignores it there.
    press(widget<QPushButton>("btn_topbar_close"), Qt::RightButton, insideClose);
    // A left press reaching the window with the cursor over the button changes nothing either.
    press(window.get(), Qt::LeftButton, insideClose);

    moveTo(QPoint(500, 400), Qt::LeftButton);
    // Still the offset of the first press: (500 - 100, 400 - 50). Had either press on the button
    // been taken as a new grip, the window would be at (-334, 376).
    QCOMPARE(window->pos(), QPoint(400, 350));
}

void TestUpdateWindow::closeButtonQuitsDuringDownload()
{
    // Created before the window, so that it sees the worker's messages from the start of the
    // download.
    MessageCapture capture;
    StalledServer server;
    QVERIFY(server.isListening());
    // Declared before the window and therefore destroyed after it, so the folder outlasts the
    // window that writes to it.
    QTemporaryDir downloadSandbox;
    Update downloading(offlineSettings(downloadSandbox.path(), server.url()));
    downloading.show();
    const QString downloadBody = downloadSandbox.path() + QStringLiteral("/Tolva.zip.part");
    // Bytes in the partial file prove that the download is really under way when the button is
    // clicked.
    QTRY_VERIFY(QFileInfo(downloadBody).size() > 0);

    // The click has to happen inside exec(): a request to quit has no effect on an event loop that
    // has not started yet.
    QTimer::singleShot(0, &downloading, [&downloading] {
        QTest::mouseClick(downloading.findChild<QPushButton *>("btn_topbar_close"), Qt::LeftButton);
    });
    QTimer fallback;
    fallback.setSingleShot(true);
    // If the click does not quit, this ends the loop after five seconds with a code that fails the
    // comparison below, instead of letting the test hang.
    connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    fallback.start(5000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(downloading.isVisible()); // quitting neither hides nor closes the window

    // Let the worker fail and let go of its files before their folder goes away.
    server.dropClients();
    QTRY_VERIFY(capture.debugLines().contains(QStringLiteral("Finished")));
    QTRY_VERIFY(!capture.debugLines().filter(QRegularExpression(QStringLiteral("^Download failed: "))).isEmpty());
    // The partial body must not turn up under the package's final name.
    QVERIFY(!QFile::exists(downloadSandbox.path() + QStringLiteral("/Tolva.zip")));
}

namespace {

// The status matters for the HttpStatus reason; the others leave it at 0.
UpdateFailure downloadError(UpdateFailure::Reason reason, int httpStatus = 0)
{
    UpdateFailure failure;
    failure.reason = reason;
    failure.httpStatus = httpStatus;
    return failure;
}

} // namespace

void TestUpdateWindow::failureLooks_data()
{
    QTest::addColumn<UpdateFailure>("error");
    QTest::addColumn<bool>("final");
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("retryVisible");

    // The numbers in the waiting texts are the arguments failureLooks() passes on: 4 seconds,
    // attempt 2 of 5. Waiting rows show no Retry button, since the next attempt starts by itself.
    QTest::newRow("waiting after a broken connection")
        << downloadError(UpdateFailure::Reason::ConnectionClosed) << false << RetryPendingStyle
        << "连接中断, 4 秒后重试 (2/5)" << false;
    QTest::newRow("waiting after 503")
        << downloadError(UpdateFailure::Reason::HttpStatus, 503) << false << RetryPendingStyle
        << "服务器返回 503, 4 秒后重试 (2/5)" << false;
    QTest::newRow("404") << downloadError(UpdateFailure::Reason::HttpStatus, 404) << true << FailedStyle
                         << "下载失败: 服务器返回 404" << true;
    QTest::newRow("refused") << downloadError(UpdateFailure::Reason::ConnectionRefused) << true << FailedStyle
                             << "下载失败: 无法连接服务器" << true;
    QTest::newRow("stalled") << downloadError(UpdateFailure::Reason::Stalled) << true << FailedStyle
                             << "下载失败: 连接超时" << true;
    QTest::newRow("disk full") << downloadError(UpdateFailure::Reason::DownloadDiskFull) << true << FailedStyle
                               << "下载失败: 磁盘空间不足" << true;
    QTest::newRow("tls") << downloadError(UpdateFailure::Reason::Tls) << true << FailedStyle
                         << "下载失败: 安全连接失败" << true;
    QTest::newRow("signature invalid") << downloadError(UpdateFailure::Reason::SignatureInvalid) << true
                                       << FailedStyle << "下载失败: 安装包签名无效" << true;
    QTest::newRow("signature missing") << downloadError(UpdateFailure::Reason::SignatureMissing) << true
                                       << FailedStyle << "下载失败: 缺少安装包签名" << true;
    QTest::newRow("signature expired") << downloadError(UpdateFailure::Reason::SignatureExpired) << true
                                       << FailedStyle << "下载失败: 更新信息已过期" << true;
    QTest::newRow("another product") << downloadError(UpdateFailure::Reason::WrongProduct) << true
                                     << FailedStyle << "下载失败: 安装包不属于本产品" << true;
}

// A failure keeps the bar where the download had brought it and only changes its colour.
void TestUpdateWindow::failureLooks()
{
    QFETCH(UpdateFailure, error);
    QFETCH(bool, final);
    QFETCH(QString, style);
    QFETCH(QString, text);
    QFETCH(bool, retryVisible);

    // A child of a hidden window never counts as visible, so the check of the Retry button needs
    // the window on screen.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->slotProgress(40000, 100000, 40.0);
    // 40 % of 777 is 310.8, cut to 310. The bar must be at rest before its geometry is noted, or a
    // remaining animation step would look like a change made by the failure.
    QTRY_COMPARE(bar()->geometry().width(), 310);
    const QRect before = bar()->geometry();

    if (final)
        window->handleDownloadFailed(error);
    else
        window->handleRetryPending(error, 4, 2, 5);

    QCOMPARE(bar()->styleSheet(), style);
    QCOMPARE(status()->text(), text);
    QCOMPARE(bar()->geometry(), before);
    auto *retry = widget<QPushButton>("btn_retry");
    QCOMPARE(retry->isVisible(), retryVisible);
    QCOMPARE(retry->text(), QStringLiteral("重试"));
}

void TestUpdateWindow::retryButtonStartsANewRound()
{
    // No response is set for the path, and the test counts on the 404 this gives. A 404 is final,
    // so the window makes one request and offers Retry without waiting for further attempts.
    MiniHttpServer server;
    QVERIFY(server.isListening());
    QTemporaryDir downloadSandbox;
    Update failing(offlineSettings(downloadSandbox.path(), server.url("/Tolva.zip").toString()));
    failing.show();
    QVERIFY(QTest::qWaitForWindowExposed(&failing));
    auto *retry = failing.findChild<QPushButton *>("btn_retry");
    auto *label = failing.findChild<QLabel *>("label_left");

    QTRY_VERIFY(retry->isVisible());
    QCOMPARE(label->text(), QStringLiteral("下载失败: 服务器返回 404"));
    QCOMPARE(server.requestedPaths().size(), 1);

    QTest::mouseClick(retry, Qt::LeftButton);
    // Checked without polling: the button has to disappear within the click itself, before the new
    // round can have any result.
    QVERIFY(!retry->isVisible());
    // The second request shows that the click really started a download; the button's return
    // afterwards shows that the new round runs to its own failure.
    QTRY_COMPARE(server.requestedPaths().size(), 2);
    QTRY_VERIFY(retry->isVisible());
    QCOMPARE(label->text(), QStringLiteral("下载失败: 服务器返回 404"));
}

// Amber with the file's name while the installation waits for it; the installation's own
// look again once it goes on; red when it is given up.
void TestUpdateWindow::heldFileLooks()
{
    // Gives the installation a status to return to: 1000 of 1000 bytes is 100.0 %, and both sizes
    // round to 0.0 MB.
    window->handleInstallProgress(1000, 1000);
    window->handleFileHeld(QStringLiteral("TolvaServer1.exe"));
    QCOMPARE(bar()->styleSheet(), RetryPendingStyle);
    QCOMPARE(status()->text(), QStringLiteral("文件被占用, 正在重试: TolvaServer1.exe"));
    QVERIFY(!widget<QPushButton>("btn_retry")->isVisible());

    // An empty name means that the file is free again. The text expected below is that of the last
    // progress report, which the window has to restore without a new one.
    window->handleFileHeld(QString());
    QCOMPARE(bar()->styleSheet(), KnownStyle);
    QCOMPARE(status()->text(), QStringLiteral("正在安装: 100.0% (0.0/0.0 MB)"));

    // Held and released once more, so that the failure comes from the ordinary look and has to set
    // both colour and text by itself.
    window->handleFileHeld(QStringLiteral("TolvaServer1.exe"));
    window->handleFileHeld(QString());
    UpdateFailure inUse;
    inUse.reason = UpdateFailure::Reason::FileInUse;
    inUse.path = QStringLiteral("TolvaServer1.exe");
    window->handleInstallFailed(inUse);
    QCOMPARE(bar()->styleSheet(), FailedStyle);
    QCOMPARE(status()->text(), QStringLiteral("安装失败: 文件被占用 TolvaServer1.exe"));
}

void TestUpdateWindow::speedAndTimeLeft_data()
{
    QTest::addColumn<int>("ending"); // what takes the right-hand status' place
    QTest::addColumn<QString>("shown"); // what it shows then
    QTest::newRow("waiting to retry") << 0 << QString();
    QTest::newRow("failed") << 1 << QString();
    QTest::newRow("complete") << 2 << QString();
    QTest::newRow("size unknown") << 3 << QString();
    QTest::newRow("installing") << 4 << QString();
    QTest::newRow("installing a release that names its version") << 5 << QStringLiteral("版本 1.4.2");
}

// Shown at every beat of the clock (once a second) while a download of known size runs,
// whichever way the package travels, from the reports' times; the left-hand status keeps its
// text. A download that goes quiet slows down on screen.
void TestUpdateWindow::speedAndTimeLeft()
{
    QFETCH(int, ending);
    QFETCH(QString, shown);
    using Transfer = UpdateFlow::Transfer;
    // Odd endings run as an incremental transfer and even ones as a whole package, so both kinds
    // are covered without doubling the rows.
    const Transfer transfer = ending % 2 ? Transfer::ChangesOnly : Transfer::WholePackage;
    auto *right = widget<QLabel>("label_right");
    const qlonglong total = 100 * 1048576LL;
    ManualRateClock clock;
    // Set before the first report, since that report is what starts the beating.
    window->setRateClock(&clock);

    window->handleDownloadProgress(0, total, 0.0, transfer);
    QVERIFY(clock.isBeating());
    clock.advance(1000);
    clock.beatIfBeating();
    QCOMPARE(right->text(), QString()); // no second of figures yet
    clock.advance(1000);
    window->handleDownloadProgress(4 * 1048576LL, total, 4.0, transfer);
    QCOMPARE(right->text(), QString()); // until the beat
    clock.beatIfBeating();
    // 4 MB in two seconds; 96 MB left at 2 MB/s.
    QCOMPARE(right->text(), QStringLiteral("2.0 MB/s  剩余 48 秒"));
    QCOMPARE(status()->text(), transfer == Transfer::ChangesOnly ? QStringLiteral("下载进度: 4.0% (4.0/100.0 MB, 增量)")
                                                                 : QStringLiteral("下载进度: 4.0% (4.0/100.0 MB)"));
    // Two seconds without a report: the same bytes over four seconds.
    clock.advance(2000);
    // Now 4 MB in four seconds, so 1 MB/s; the 96 MB left take 96 seconds, shown as 1 minute 36.
    clock.beatIfBeating();
    QCOMPARE(right->text(), QStringLiteral("1.0 MB/s  剩余 1 分 36 秒"));

    switch (ending) {
    case 0:
        window->handleRetryPending(downloadError(UpdateFailure::Reason::ConnectionClosed), 4, 2, 5);
        break;
    case 1:
        window->handleDownloadFailed(downloadError(UpdateFailure::Reason::HttpStatus, 404));
        break;
    case 2:
        window->handleDownloadProgress(total, total, 100.0, transfer);
        break;
    case 3:
        // Without a total there is no time left to compute, so the figures go although the
        // download continues.
        window->handleDownloadProgress(5 * 1048576LL, -1, -1.0, transfer);
        break;
    case 4:
        window->handleInstallProgress(0, total);
        break;
    case 5:
        // The version is announced before the first installation report, and a second report
        // follows to show that it stays in place while the installation advances.
        window->handleInstallingVersion(QStringLiteral("1.4.2"));
        window->handleInstallProgress(0, total);
        window->handleInstallProgress(total / 2, total);
        break;
    }
    QCOMPARE(right->text(), shown);
    // Each ending must also stop the clock, not just clear the text, or the next beat would write
    // figures over what is shown.
    QVERIFY(!clock.isBeating());
    clock.advance(1000);
    // Emitted directly, past beatIfBeating(), because the clock has already been stopped.
    emit clock.beat(); // a beat still on its way: it stays so
    QCOMPARE(right->text(), shown);
    if (ending == 5) {
        // The version goes too once the installation has failed; the right-hand side is then empty
        // as after a failed download.
        window->handleInstallFailed(downloadError(UpdateFailure::Reason::FileInUse));
        QCOMPARE(right->text(), QString());
    }
}

// A refused package is deleted and Retry downloads it again: the window shows that download
// from its beginning, not the full green bar of the one before.
void TestUpdateWindow::retryAfterARefusedPackageShowsTheNewDownload()
{
    // 14 bytes repeated 20000 times make 280000, which the status shows as 0.3 MB; half of it,
    // 140000, shows as 0.1 MB.
    const QByteArray package = QByteArray("package bytes ").repeated(20000);
    MiniHttpServer server;
    QVERIFY(server.isListening());
    server.setResponse("/Tolva.zip", MiniHttpServer::resumable(package)); // and no signature: refused
    QTemporaryDir downloadSandbox;
    UpdateSettings settings = offlineSettings(downloadSandbox.path(), server.url("/Tolva.zip").toString());
    // Well-formed; no signature is ever checked against it here.
    settings.publicKey = QStringLiteral("RWTunGkawXoXqheZNikzgLy+94IYe7t9INGRsg2FF5oCWN7py3+4nuNH");
    Update refused(settings);
    refused.show();
    QVERIFY(QTest::qWaitForWindowExposed(&refused));
    auto *retry = refused.findChild<QPushButton *>("btn_retry");
    auto *label = refused.findChild<QLabel *>("label_left");
    auto *progressBar = refused.findChild<QFrame *>("frame_progress");
    QTRY_VERIFY_WITH_TIMEOUT(retry->isVisible(), 15000);
    QCOMPARE(label->text(), QStringLiteral("下载失败: 缺少安装包签名"));

    // The new download stops halfway and stays there.
    MiniHttpServer::Response halfway = MiniHttpServer::resumable(package);
    // Pieces of 28000 bytes, so the stall at 140000 comes after five of them and the window gets
    // several reports on the way.
    halfway.pieceSize = package.size() / 10;
    halfway.pieceIntervalMs = 150; // longer than the network layer's pause between reports
    halfway.faults = { MiniHttpServer::Fault::stall(package.size() / 2) };
    server.setResponse("/Tolva.zip", halfway);
    // The counter includes the first, refused download, so the second one is measured as a
    // difference.
    const qint64 sentBefore = server.bodyBytesSent();
    QTest::mouseClick(retry, Qt::LeftButton);
    // This tells what the server has sent; the window handles it a little later, so its text and
    // width are polled as well.
    QTRY_COMPARE_WITH_TIMEOUT(server.bodyBytesSent() - sentBefore, qint64(package.size() / 2), 15000);
    QTRY_COMPARE(label->text(), QStringLiteral("下载进度: 50.0% (0.1/0.3 MB)"));
    QCOMPARE(progressBar->styleSheet(), KnownStyle);
    QTRY_COMPARE(progressBar->width(), 388);
}

// Looks up the focus at the moment of the key press, so that in a sequence such as Tab, Space the
// second key goes where the first one moved the focus.
void TestUpdateWindow::pressKey(QWidget *activeWindow, Qt::Key key)
{
    QWidget *focused = QApplication::focusWidget();
    QTest::keyClick(focused ? focused : activeWindow, key);
}

void TestUpdateWindow::keyboardRoadToRetry_data()
{
    QTest::addColumn<bool>("tabFirst");
    QTest::addColumn<Qt::Key>("key");
    QTest::newRow("Tab, then Return") << true << Qt::Key_Return;
    QTest::newRow("Tab, then Enter on the keypad") << true << Qt::Key_Enter;
    QTest::newRow("Tab, then Space on the focused button") << true << Qt::Key_Space;
    // With no widget focused the key goes to the window itself, which has to start the next round
    // on its own.
    QTest::newRow("Return without Tab") << false << Qt::Key_Return;
}

// A failed download's Retry from the keyboard: Tab shows the focus on it, and the key starts
// the next round as a click does.
void TestUpdateWindow::keyboardRoadToRetry()
{
    QFETCH(bool, tabFirst);
    QFETCH(Qt::Key, key);
    MiniHttpServer server;
    QVERIFY(server.isListening());
    QTemporaryDir downloadSandbox;
    Update failing(offlineSettings(downloadSandbox.path(), server.url("/Tolva.zip").toString()));
    failing.show();
    // Keyboard focus exists only in an active window; without this Tab would have nothing to move
    // and focusWidget() would stay null.
    QApplication::setActiveWindow(&failing);
    QVERIFY(QTest::qWaitForWindowActive(&failing));
    auto *retry = failing.findChild<QPushButton *>("btn_retry");
    QTRY_VERIFY(retry->isVisible());
    QCOMPARE(server.requestedPaths().size(), 1);
    // The button does not take the focus by appearing, so the rows without Tab really test the
    // window's own handling of the key.
    QCOMPARE(QApplication::focusWidget(), nullptr);

    if (tabFirst) {
        // Two pictures of the same button, before and after Tab: any visible difference will do,
        // so the test does not depend on the exact look of the focus border.
        const QImage unfocused = retry->grab().toImage();
        pressKey(&failing, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), retry);
        QVERIFY2(retry->grab().toImage() != unfocused, "the focus does not show");
    }
    pressKey(&failing, key);
    QVERIFY(!retry->isVisible());
    QTRY_COMPARE(server.requestedPaths().size(), 2);
    QTRY_VERIFY(retry->isVisible());
}

void TestUpdateWindow::keysThatCloseTheWindow_data()
{
    QTest::addColumn<QList<Qt::Key>>("keys");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Escape") << QList<Qt::Key>{ Qt::Key_Escape } << true;
    QTest::newRow("Tab, then Escape") << QList<Qt::Key>{ Qt::Key_Tab, Qt::Key_Escape } << true;
    // Nothing has the focus while no Retry shows: the close button never takes it.
    QTest::newRow("Tab, then Space") << QList<Qt::Key>{ Qt::Key_Tab, Qt::Key_Space } << false;
    QTest::newRow("Space") << QList<Qt::Key>{ Qt::Key_Space } << false;
    QTest::newRow("Return without Retry") << QList<Qt::Key>{ Qt::Key_Return } << false;
}

// Escape does what the close button does, during a download: it quits. Other keys close nothing.
void TestUpdateWindow::keysThatCloseTheWindow()
{
    QFETCH(QList<Qt::Key>, keys);
    QFETCH(bool, closes);
    window->show();
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));

    // As with the close button, the keys have to arrive while exec() is running for a request to
    // quit to take effect.
    QTimer::singleShot(0, window.get(), [this, keys] {
        for (Qt::Key key : keys)
            pressKey(window.get(), key);
    });
    QTimer stillOpen;
    stillOpen.setSingleShot(true);
    // Here code 7 is a regular result: it says that the loop was still running after half a
    // second, as the rows whose keys must not close the window expect.
    connect(&stillOpen, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    stillOpen.start(500);
    QCOMPARE(QCoreApplication::exec(), closes ? 0 : 7);
    // Holds for every row: even Escape ends the event loop and leaves the window itself on screen.
    QVERIFY(window->isVisible());
    QVERIFY(!widget<QPushButton>("btn_topbar_close")->hasFocus());
}

void TestUpdateWindow::taskbarFollowsTheLooks_data()
{
    using State = TaskbarProgress::State;
    QTest::addColumn<int>("look");
    QTest::addColumn<State>("state");
    QTest::addColumn<double>("percent");

    QTest::newRow("download at 40 %") << 0 << State::Normal << 40.0;
    // States that bring no share of their own keep the last one: 40 from the download, or 45 once
    // the installation has reported.
    QTest::newRow("size unknown") << 1 << State::Indeterminate << 40.0;
    QTest::newRow("download complete") << 2 << State::Normal << 100.0;
    QTest::newRow("waiting to retry") << 3 << State::Paused << 40.0;
    QTest::newRow("download failed") << 4 << State::Error << 40.0;
    QTest::newRow("installing at 45 %") << 5 << State::Normal << 45.0;
    QTest::newRow("waiting for a held file") << 6 << State::Paused << 45.0;
    QTest::newRow("installation failed") << 7 << State::Error << 45.0;
}

// The taskbar button shows the bar's share and colour: green going on, yellow waiting, red
// failed; moving without a known size.
void TestUpdateWindow::taskbarFollowsTheLooks()
{
    QFETCH(int, look);
    QFETCH(TaskbarProgress::State, state);
    QFETCH(double, percent);
    auto *taskbar = window->findChild<TaskbarProgress *>();
    QVERIFY(taskbar);
    // Nothing is shown on the taskbar before the first report.
    QCOMPARE(taskbar->state(), TaskbarProgress::State::None);

    const auto failure = [](UpdateFailure::Reason reason) {
        UpdateFailure error;
        error.reason = reason;
        return error;
    };
    // Each row starts from a download at 40 %, and those from 5 on also pass through an
    // installation at 45 %. That is all rows 0 and 5 need, so the switch has no case for them.
    window->slotProgress(40, 100, 40.0);
    if (look >= 5)
        window->handleInstallProgress(45, 100);
    switch (look) {
    case 1:
        window->slotProgress(4096, -1, -1.0);
        break;
    case 2:
        window->slotProgress(100, 100, 100.0);
        break;
    case 3:
        window->handleRetryPending(failure(UpdateFailure::Reason::ConnectionClosed), 4, 2, 5);
        break;
    case 4:
        window->handleDownloadFailed(failure(UpdateFailure::Reason::ConnectionRefused));
        break;
    case 6:
        window->handleFileHeld(QStringLiteral("TolvaServer1.exe"));
        break;
    case 7:
        window->handleInstallFailed(failure(UpdateFailure::Reason::FileInUse));
        break;
    }
    QCOMPARE(taskbar->state(), state);
    QCOMPARE(taskbar->percent(), percent);
}

// Supplies main() with a QApplication and runs the slots. The moc file is included at the end
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestUpdateWindow)
#include "tst_updatewindow.moc"
