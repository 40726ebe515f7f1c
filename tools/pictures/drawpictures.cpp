// Draws the window's pictures: the program icon, the football background and the three
// looks of the close button, those also at twice the size for scaled screens. Everything is
// drawn here so the repository holds no picture whose origin is unknown; the output is
// committed under Image/Resource.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTextStream>
#include <QtMath>

namespace {

// The background is drawn in the window's own coordinates and stretched to the picture,
// so it looks right when the window stretches it back to 860 x 480.
constexpr qreal SceneWidth = 860;
constexpr qreal SceneHeight = 480;

// A simple pinhole camera over the pitch: metres on the ground to scene pixels.
constexpr qreal Horizon = 130;
constexpr qreal CameraHeight = 8;
constexpr qreal FocalX = 645;
constexpr qreal FocalY = 650;
constexpr qreal GoalLineDepth = 55;

QPointF project(qreal x, qreal depth, qreal height = 0)
{
    return {SceneWidth / 2 + x * FocalX / depth, Horizon + (CameraHeight - height) * FocalY / depth};
}

qreal depthAtScreenY(qreal y)
{
    return CameraHeight * FocalY / (y - Horizon);
}

void drawSky(QPainter &p)
{
    QLinearGradient sky(0, 0, 0, 70);
    sky.setColorAt(0, QColor(4, 10, 24));
    sky.setColorAt(1, QColor(16, 34, 58));
    p.fillRect(QRectF(0, 0, SceneWidth, 70), sky);
}

void drawCrowd(QPainter &p, const QRectF &tier, QRandomGenerator &random)
{
    static const QColor shirts[] = {{200, 40, 50}, {235, 235, 235}, {40, 90, 190}, {240, 200, 40},
                                    {60, 60, 70},  {210, 150, 110}, {30, 140, 90}, {180, 90, 40}};
    p.setPen(Qt::NoPen);
    for (qreal y = tier.top() + 1.5; y < tier.bottom() - 1; y += 3.1) {
        const qreal rowLight = 0.36 + 0.3 * (y - tier.top()) / tier.height();
        for (qreal x = random.bounded(3.0); x < SceneWidth; x += 2.6 + random.bounded(0.9)) {
            QColor c = shirts[random.bounded(8)];
            const qreal light = rowLight * (0.6 + random.bounded(0.4));
            c.setRgbF(c.redF() * light, c.greenF() * light, c.blueF() * light);
            p.setBrush(c);
            const qreal r = 0.9 + random.bounded(0.5);
            p.drawEllipse(QPointF(x, y + random.bounded(1.2)), r, r * 1.15);
            if (random.bounded(400) == 0) { // a camera flash somewhere in the crowd
                p.setBrush(QColor(255, 255, 240, 230));
                p.drawEllipse(QPointF(x, y), 1.3, 1.3);
            }
        }
    }
}

void drawStands(QPainter &p)
{
    QRandomGenerator random(2418);
    const QRectF upper(0, 62, SceneWidth, 66);
    const QRectF lower(0, 134, SceneWidth, 72);
    QLinearGradient concrete(0, 60, 0, 206);
    concrete.setColorAt(0, QColor(22, 28, 38));
    concrete.setColorAt(1, QColor(38, 44, 54));
    p.fillRect(QRectF(0, 60, SceneWidth, 146), concrete);
    drawCrowd(p, upper, random);
    drawCrowd(p, lower, random);

    // Balcony between the tiers, with a row of small lamps.
    p.fillRect(QRectF(0, 128, SceneWidth, 6), QColor(14, 18, 26));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 236, 190, 200));
    for (qreal x = 8; x < SceneWidth; x += 22)
        p.drawEllipse(QPointF(x, 131), 0.9, 0.9);

    // Roof edge.
    QPainterPath roof;
    roof.moveTo(0, 48);
    roof.quadTo(SceneWidth / 2, 58, SceneWidth, 48);
    roof.lineTo(SceneWidth, 62);
    roof.quadTo(SceneWidth / 2, 70, 0, 62);
    roof.closeSubpath();
    p.setBrush(QColor(10, 14, 20));
    p.drawPath(roof);
}

void drawBoards(QPainter &p)
{
    const QRectF boards(0, 205, SceneWidth, 11);
    QLinearGradient led(0, 0, SceneWidth, 0);
    led.setSpread(QGradient::RepeatSpread);
    led.setColorAt(0, QColor(20, 110, 200));
    led.setColorAt(0.5, QColor(30, 170, 210));
    led.setColorAt(1, QColor(20, 110, 200));
    led.setFinalStop(215, 0);
    p.fillRect(boards, led);
    p.fillRect(QRectF(0, 205, SceneWidth, 1), QColor(160, 220, 255, 160));
    p.fillRect(QRectF(0, 215, SceneWidth, 1), QColor(5, 20, 40));
    // Segments of the panels.
    p.setPen(QPen(QColor(8, 40, 80), 0.8));
    for (qreal x = 0; x < SceneWidth; x += 107.5)
        p.drawLine(QPointF(x, 205), QPointF(x, 216));
}

void drawGrass(QPainter &p)
{
    const qreal top = 216;
    const qreal stripe = 6.5; // metres of one mowing stripe
    int index = 0;
    for (qreal depth = depthAtScreenY(top); depth > 8; depth -= stripe, ++index) {
        const qreal y0 = qMax(top, project(0, depth).y());
        const qreal y1 = qMin(SceneHeight, project(0, depth - stripe).y());
        const QColor base = index % 2 ? QColor(44, 134, 56) : QColor(38, 121, 50);
        p.fillRect(QRectF(0, y0, SceneWidth, y1 - y0 + 0.5), base);
        if (y1 >= SceneHeight)
            break;
    }
    // Floodlight falls off towards the camera.
    QLinearGradient light(0, top, 0, SceneHeight);
    light.setColorAt(0, QColor(255, 255, 230, 18));
    light.setColorAt(1, QColor(0, 0, 0, 40));
    p.fillRect(QRectF(0, top, SceneWidth, SceneHeight - top), light);
}

QPolygonF groundLine(const QVector<QPointF> &metres)
{
    QPolygonF line;
    for (const QPointF &m : metres)
        line << project(m.x(), m.y());
    return line;
}

void drawPitchLines(QPainter &p)
{
    const qreal goal = GoalLineDepth;
    p.setPen(QPen(QColor(240, 248, 240, 210), 1.3, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(groundLine({{-34, goal}, {34, goal}}));
    p.drawPolyline(groundLine({{-34, goal}, {-34, 10}}));
    p.drawPolyline(groundLine({{34, goal}, {34, 10}}));
    p.drawPolyline(groundLine({{-20.15, goal}, {-20.15, goal - 16.5}, {20.15, goal - 16.5}, {20.15, goal}}));
    p.drawPolyline(groundLine({{-9.16, goal}, {-9.16, goal - 5.5}, {9.16, goal - 5.5}, {9.16, goal}}));

    // The arc of the penalty area: the part of the 9.15 m circle round the spot outside the box.
    const qreal spot = goal - 11;
    QVector<QPointF> arc;
    for (int degrees = -53; degrees <= 53; degrees += 2) {
        const qreal a = qDegreesToRadians(qreal(degrees));
        arc << QPointF(9.15 * qSin(a), spot - 9.15 * qCos(a));
    }
    p.drawPolyline(groundLine(arc));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 248, 240, 220));
    const QPointF spotPoint = project(0, spot);
    p.drawEllipse(spotPoint, 1.6, 0.7);
}

void drawGoal(QPainter &p)
{
    const qreal front = GoalLineDepth;
    const qreal back = GoalLineDepth + 2.2;
    const qreal half = 3.66;
    const qreal height = 2.44;

    // Net: a fine grid on the back, the sides and the roof.
    p.setPen(QPen(QColor(230, 235, 240, 90), 0.35));
    for (qreal x = -half; x <= half + 0.01; x += 0.25)
        p.drawLine(project(x, back, 0), project(x, back, height * 0.8));
    for (qreal h = 0; h <= height * 0.8 + 0.01; h += 0.2)
        p.drawLine(project(-half, back, h), project(half, back, h));
    for (qreal x = -half; x <= half + 0.01; x += 0.25)
        p.drawLine(project(x, front, height), project(x, back, height * 0.8));
    for (qreal side : {-half, half})
        for (qreal h = 0; h <= height; h += 0.2)
            p.drawLine(project(side, front, h), project(side, back, qMin(h, height * 0.8)));

    // Frame: posts and crossbar, slightly thicker than the lines on the grass.
    QPen post(QColor(250, 252, 255), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    p.setPen(post);
    p.drawPolyline(QPolygonF({project(-half, front, 0), project(-half, front, height),
                              project(half, front, height), project(half, front, 0)}));
}

void drawFloodlights(QPainter &p)
{
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    const QPointF lamps[] = {{110, 54}, {300, 57}, {560, 57}, {740, 54}};
    for (const QPointF &lamp : lamps) {
        QRadialGradient glow(lamp, 130);
        glow.setColorAt(0, QColor(255, 245, 220, 120));
        glow.setColorAt(0.25, QColor(160, 170, 190, 40));
        glow.setColorAt(1, QColor(0, 0, 0, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(lamp, 130, 130);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const QPointF &lamp : lamps) {
        p.setBrush(QColor(20, 24, 30));
        p.drawRoundedRect(QRectF(lamp.x() - 26, lamp.y() - 7, 52, 12), 2, 2);
        p.setBrush(QColor(255, 250, 235));
        for (int column = 0; column < 8; ++column)
            for (int row = 0; row < 2; ++row)
                p.drawRect(QRectF(lamp.x() - 24 + column * 6.1, lamp.y() - 5 + row * 5, 4.4, 3.2));
    }
}

void drawBall(QPainter &p, const QPointF &centre, qreal r)
{
    // Soft shadow on the grass below the flying ball.
    QRadialGradient shadow(QPointF(centre.x() + 14, 402), 40);
    shadow.setColorAt(0, QColor(0, 0, 0, 110));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.save();
    p.translate(centre.x() + 14, 402);
    p.scale(1, 0.22);
    p.drawEllipse(QPointF(0, 0), 40, 40);
    p.restore();

    // Motion trail.
    for (int i = 1; i <= 3; ++i) {
        QLinearGradient trail(centre.x() - r - 90, 0, centre.x() - r * 0.3, 0);
        trail.setColorAt(0, QColor(255, 255, 255, 0));
        trail.setColorAt(1, QColor(255, 255, 255, 36));
        p.setPen(QPen(QBrush(trail), 1.6, Qt::SolidLine, Qt::RoundCap));
        const qreal dy = (i - 2) * r * 0.55;
        QPainterPath path(QPointF(centre.x() - r - 90, centre.y() + dy + 26));
        path.quadTo(QPointF(centre.x() - r - 30, centre.y() + dy + 4), QPointF(centre.x() - r * 0.3, centre.y() + dy));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }

    QRadialGradient leather(centre - QPointF(r * 0.35, r * 0.4), r * 1.5);
    leather.setColorAt(0, QColor(255, 255, 255));
    leather.setColorAt(0.55, QColor(228, 230, 234));
    leather.setColorAt(1, QColor(120, 124, 132));
    p.setPen(Qt::NoPen);
    p.setBrush(leather);
    p.drawEllipse(centre, r, r);

    QPainterPath sphere;
    sphere.addEllipse(centre, r, r);
    p.save();
    p.setClipPath(sphere);
    auto pentagon = [&](const QPointF &c, qreal size, qreal turn, qreal squash, qreal squashAngle) {
        QPolygonF shape;
        for (int i = 0; i < 5; ++i) {
            const qreal a = qDegreesToRadians(turn + i * 72.0);
            shape << QPointF(size * qCos(a), size * qSin(a));
        }
        QTransform t;
        t.translate(c.x(), c.y());
        t.rotate(squashAngle);
        t.scale(squash, 1);
        t.rotate(-squashAngle);
        return t.map(shape);
    };
    const qreal turn = -90 + 12;
    QPolygonF middle = pentagon(centre, r * 0.33, turn, 1, 0);
    p.setPen(QPen(QColor(40, 42, 48), r * 0.035));
    for (int i = 0; i < 5; ++i) {
        const qreal a = turn + i * 72.0;
        const QPointF direction(qCos(qDegreesToRadians(a)), qSin(qDegreesToRadians(a)));
        p.drawLine(middle.at(i), centre + direction * r * 0.62);
        const qreal between = a + 36;
        const QPointF outward(qCos(qDegreesToRadians(between)), qSin(qDegreesToRadians(between)));
        p.drawLine(centre + direction * r * 0.62, centre + outward * r * 0.78);
    }
    p.setPen(Qt::NoPen);
    QLinearGradient patch(centre - QPointF(r, r), centre + QPointF(r, r));
    patch.setColorAt(0, QColor(52, 56, 64));
    patch.setColorAt(1, QColor(14, 15, 18));
    p.setBrush(patch);
    p.drawPolygon(middle);
    for (int i = 0; i < 5; ++i) {
        const qreal a = turn + 36 + i * 72.0;
        const QPointF direction(qCos(qDegreesToRadians(a)), qSin(qDegreesToRadians(a)));
        p.drawPolygon(pentagon(centre + direction * r * 0.93, r * 0.3, a + 180, 0.55, a));
    }
    p.restore();

    QRadialGradient shine(centre - QPointF(r * 0.4, r * 0.45), r * 0.5);
    shine.setColorAt(0, QColor(255, 255, 255, 150));
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(shine);
    p.drawEllipse(centre, r, r);
}

void drawShading(QPainter &p)
{
    // A darker band at the bottom carries the light status text and the progress track.
    QLinearGradient band(0, 300, 0, SceneHeight);
    band.setColorAt(0, QColor(0, 0, 0, 0));
    band.setColorAt(0.45, QColor(2, 10, 6, 120));
    band.setColorAt(1, QColor(2, 8, 6, 215));
    p.fillRect(QRectF(0, 300, SceneWidth, SceneHeight - 300), band);

    QRadialGradient vignette(QPointF(SceneWidth / 2, SceneHeight * 0.45), SceneWidth * 0.62);
    vignette.setColorAt(0.7, QColor(0, 0, 0, 0));
    vignette.setColorAt(1, QColor(0, 0, 0, 110));
    p.fillRect(QRectF(0, 0, SceneWidth, SceneHeight), vignette);
}

QImage drawBackground()
{
    QImage image(2418, 1748, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(image.width() / SceneWidth, image.height() / SceneHeight);
    drawSky(p);
    drawStands(p);
    drawBoards(p);
    drawGrass(p);
    drawPitchLines(p);
    drawGoal(p);
    drawFloodlights(p);
    drawBall(p, QPointF(655, 292), 30);
    drawShading(p);
    return image;
}

QImage drawIcon()
{
    QImage image(256, 225, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF tile(6, 4, 244, 217);
    QLinearGradient turf(tile.topLeft(), tile.bottomLeft());
    turf.setColorAt(0, QColor(52, 200, 110));
    turf.setColorAt(1, QColor(22, 120, 62));
    p.setPen(QPen(QColor(14, 90, 44), 3));
    p.setBrush(turf);
    p.drawRoundedRect(tile, 44, 44);

    QPainterPath clip;
    clip.addRoundedRect(tile, 44, 44);
    p.save();
    p.setClipPath(clip);
    for (int i = 0; i < 6; i += 2)
        p.fillRect(QRectF(tile.left() + i * 41, tile.top(), 41, tile.height()), QColor(255, 255, 255, 18));
    p.setPen(QPen(QColor(255, 255, 255, 70), 4));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(128, tile.top()), QPointF(128, tile.bottom()));
    p.drawEllipse(QPointF(128, 112), 78, 78);
    p.restore();

    drawBall(p, QPointF(116, 104), 66);

    // Download badge.
    const QPointF badge(188, 166);
    p.setPen(QPen(QColor(255, 255, 255), 5));
    QLinearGradient blue(badge - QPointF(0, 40), badge + QPointF(0, 40));
    blue.setColorAt(0, QColor(72, 170, 236));
    blue.setColorAt(1, QColor(32, 110, 190));
    p.setBrush(blue);
    p.drawEllipse(badge, 40, 40);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(badge.x() - 7, badge.y() - 24, 14, 26), 3, 3);
    p.drawPolygon(QPolygonF({badge + QPointF(-20, -2), badge + QPointF(20, -2), badge + QPointF(0, 20)}));
    p.drawRoundedRect(QRectF(badge.x() - 20, badge.y() + 23, 40, 6), 3, 3);
    return image;
}

// The close button's looks: quiet on the picture, red when hovered, darker and pressed in when pressed.
enum class CloseLook { Normal, Hovered, Pressed };

// scale 2 draws the same button on twice as many pixels, for screens scaled beyond 100 %.
QImage drawClose(CloseLook look, int scale = 1)
{
    QImage image(28 * scale, 28 * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    const QPointF centre(14, look == CloseLook::Pressed ? 14.5 : 14);
    const qreal radius = look == CloseLook::Pressed ? 11.5 : 12.5;

    switch (look) {
    case CloseLook::Normal:
        p.setPen(QPen(QColor(255, 255, 255, 110), 1));
        p.setBrush(QColor(0, 0, 0, 105));
        break;
    case CloseLook::Hovered:
        p.setPen(QPen(QColor(255, 255, 255, 170), 1));
        p.setBrush(QColor(231, 76, 60, 240));
        break;
    case CloseLook::Pressed:
        p.setPen(QPen(QColor(90, 20, 14, 200), 1));
        p.setBrush(QColor(169, 50, 38, 250));
        break;
    }
    p.drawEllipse(centre, radius, radius);

    const qreal arm = look == CloseLook::Pressed ? 4.6 : 5.0;
    p.setPen(QPen(QColor(255, 255, 255, look == CloseLook::Normal ? 225 : 255), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
    p.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
    return image;
}

bool save(const QImage &image, const QString &path, const QByteArray &format, int quality = -1)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImageWriter writer(path, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (writer.write(image))
        return true;
    QTextStream(stderr) << path << ": " << writer.errorString() << '\n';
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: tolva-draw-pictures <Image/Resource folder>\n";
        return 2;
    }
    const QString folder = arguments.at(1);
    const bool ok = save(drawIcon().convertToFormat(QImage::Format_ARGB32), folder + "/icon.ico", "ico")
        && save(drawBackground(), folder + "/bg/bgfootball.jpg", "jpg", 92)
        && save(drawClose(CloseLook::Normal), folder + "/img/close_0_28_28.png", "png")
        && save(drawClose(CloseLook::Hovered), folder + "/img/close_1_28_28.png", "png")
        && save(drawClose(CloseLook::Pressed), folder + "/img/close_2_28_28.png", "png")
        // Qt takes name@2x.png in place of name.png where a screen is scaled beyond 100 %.
        && save(drawClose(CloseLook::Normal, 2), folder + "/img/close_0_28_28@2x.png", "png")
        && save(drawClose(CloseLook::Hovered, 2), folder + "/img/close_1_28_28@2x.png", "png")
        && save(drawClose(CloseLook::Pressed, 2), folder + "/img/close_2_28_28@2x.png", "png");
    return ok ? 0 : 1;
}
