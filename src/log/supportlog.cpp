#include "supportlog.h"

#include "logging.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <memory>
#include <utility>

namespace {

// Compared by name: the filter also runs while the category itself is being made.
constexpr char SupportCategory[] = "tolva.support";

} // namespace

Q_LOGGING_CATEGORY(lcSupport, SupportCategory, QtWarningMsg)

namespace {

// What the handler needs, shared with the thread that writes a message; guarded by mutex.
struct ActiveLog
{
    QMutex mutex;
    std::unique_ptr<QFile> file;
    QtMessageHandler previousHandler = nullptr;
    QLoggingCategory::CategoryFilter previousFilter = nullptr;
};

// One for the process, never freed: a worker thread the program leaves running may be in the
// middle of a message when the log ends, and then finds the file closed.
ActiveLog &sharedLog()
{
    static ActiveLog *const log = new ActiveLog;
    return *log;
}

ActiveLog *active = nullptr;

// Whether this thread's per-file lines are summarized (see PerFileLinesSummarized).
thread_local bool summarizingPerFileLines = false;

bool isSupportLine(const QMessageLogContext &context)
{
    return context.category && qstrcmp(context.category, SupportCategory) == 0;
}

bool isSummarizedLine(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    return summarizingPerFileLines && type == QtDebugMsg && context.category
            && qstrcmp(context.category, "default") == 0
            && (text == QLatin1String("true") || text == QLatin1String("false"));
}

// Line breaks, terminal escapes and other control characters, whoever wrote them (an entry
// name from the server's directory, a reason phrase, a header), would otherwise add lines of
// their own or rewrite what a terminal shows: they are written as escapes.
bool needsEscape(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:       // C0, DEL and C1
    case QChar::Other_Format:        // bidirectional overrides and the like
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!needsEscape(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += c.unicode() < 0x100 ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                                       : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

QByteArray lineFor(QtMsgType type, const QString &text)
{
    QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "));
    switch (type) {
    case QtWarningMsg:
        line += QStringLiteral("warning: ");
        break;
    case QtCriticalMsg:
        line += QStringLiteral("critical: ");
        break;
    case QtFatalMsg:
        line += QStringLiteral("fatal: ");
        break;
    case QtDebugMsg:
    case QtInfoMsg:
        break;
    }
    line += escaped(text);
    line += QLatin1Char('\n');
    return line.toUtf8();
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    ActiveLog *log = active;
    if (!log)
        return;
    if (!isSummarizedLine(type, context, text)) {
        QMutexLocker locker(&log->mutex);
        // Written and flushed line by line: a crash keeps everything before it.
        if (log->file && log->file->write(lineFor(type, text)) >= 0)
            log->file->flush();
    }
    if (!isSupportLine(context) && log->previousHandler)
        log->previousHandler(type, context, text);
}

void filterCategory(QLoggingCategory *category)
{
    if (active && active->previousFilter)
        active->previousFilter(category);
    if (qstrcmp(category->categoryName(), SupportCategory) == 0)
        category->setEnabled(QtInfoMsg, active != nullptr);
}

void rotate(const QString &path, const QString &olderPath)
{
    if (QFileInfo(path).size() <= SupportLog::RotationBytes)
        return;
    QFile::remove(olderPath);
    QFile::rename(path, olderPath);
}

} // namespace

SupportLog::SupportLog(const QString &folder)
    : path(folder + QLatin1Char('/') + fileName())
{
    Q_ASSERT(!active);
    rotate(path, folder + QLatin1Char('/') + olderFileName());
    ActiveLog *log = &sharedLog();
    {
        QMutexLocker locker(&log->mutex);
        log->file = std::make_unique<QFile>(path);
        if (!log->file->open(QIODevice::WriteOnly | QIODevice::Append))
            log->file.reset();
    }
    active = log;
    log->previousHandler = qInstallMessageHandler(&handleMessage);
    log->previousFilter = QLoggingCategory::installFilter(&filterCategory);
}

// The shared part stays (see sharedLog()); only the file closes.
SupportLog::~SupportLog()
{
    ActiveLog *log = active;
    qInstallMessageHandler(log->previousHandler);
    active = nullptr;
    QLoggingCategory::installFilter(log->previousFilter);
    QMutexLocker locker(&log->mutex);
    log->file.reset();
}

QString SupportLog::fileName()
{
    return QStringLiteral("TolvaUpdate.log");
}

QString SupportLog::olderFileName()
{
    return QStringLiteral("TolvaUpdate.1.log");
}

SupportLog::PerFileLinesSummarized::PerFileLinesSummarized()
    : wasSummarizing(std::exchange(summarizingPerFileLines, true))
{
}

SupportLog::PerFileLinesSummarized::~PerFileLinesSummarized()
{
    summarizingPerFileLines = wasSummarizing;
}

bool SupportLog::isWriting() const
{
    QMutexLocker locker(&active->mutex);
    return active->file != nullptr;
}
