#include "installjournal.h"

#include "install/installfilesystem.h"

#include <QByteArrayList>
#include <QUrl>

namespace {

const QByteArray Header = QByteArrayLiteral("tolva-install-journal 1");
const QByteArray PlanEnd = QByteArrayLiteral("plan-end");
const QByteArray PlacedEnding = QByteArrayLiteral("placed");
const QByteArray UndoneEnding = QByteArrayLiteral("undone");
const QByteArray MadeAsideFolder = QByteArrayLiteral("made-aside-folder");

QByteArray encoded(const QString &path)
{
    // Spaces and line breaks in a path become percent codes while slashes stay, so a path cannot
    // break its line: "my docs/a.txt" is written as "my%20docs/a.txt".
    return QUrl::toPercentEncoding(path, QByteArrayLiteral("/"));
}

QString decoded(const QByteArray &text)
{
    return QUrl::fromPercentEncoding(text);
}

QByteArray line(const QByteArray &key, const QString &path)
{
    return key + ' ' + encoded(path) + '\n';
}

void addLines(QByteArray &text, const QByteArray &key, const QStringList &paths)
{
    for (const QString &path : paths)
        text += line(key, path);
}

QByteArray planText(const InstallJournal::Plan &plan)
{
    QByteArray text = Header + '\n';
    text += line("install", plan.installFolder);
    text += line("aside", plan.asideFolder);
    text += QByteArrayLiteral("install-existed ") + (plan.installFolderExisted ? "1" : "0") + '\n';
    addLines(text, "kept-folder", plan.keptFolders);
    addLines(text, "emptied-folder", plan.emptiedFolders);
    addLines(text, "aside-file", plan.asideFiles);
    addLines(text, "staying-file", plan.stayingFiles);
    addLines(text, "new-folder", plan.newFolders);
    addLines(text, "new-file", plan.newFiles);
    return text + PlanEnd + '\n';
}

// One line of the plan into the plan; false for a line that does not belong there.
bool readPlanLine(const QByteArray &key, const QByteArray &value, InstallJournal::Plan &plan)
{
    const QString path = decoded(value);
    if (key == "install")
        plan.installFolder = path;
    else if (key == "aside")
        plan.asideFolder = path;
    else if (key == "install-existed")
        plan.installFolderExisted = value == "1";
    else if (key == "kept-folder")
        plan.keptFolders += path;
    else if (key == "emptied-folder")
        plan.emptiedFolders += path;
    else if (key == "aside-file")
        plan.asideFiles += path;
    else if (key == "staying-file")
        plan.stayingFiles += path;
    else if (key == "new-folder")
        plan.newFolders += path;
    else if (key == "new-file")
        plan.newFiles += path;
    else
        return false;
    return true;
}

} // namespace

InstallJournal::InstallJournal(InstallFileSystem &fileSystem, const QString &path)
    : m_fileSystem(fileSystem)
    , m_file(path)
{
}

bool InstallJournal::create(const Plan &plan)
{
    // The order matters: the durable write renames a new file over the path, so the handle for
    // appending is opened only afterwards.
    return m_fileSystem.writeDurably(m_file.fileName(), planText(plan)) && reopen();
}

bool InstallJournal::reopen()
{
    m_file.close();
    // Append keeps the plan already in the file; WriteOnly alone would truncate it.
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append);
}

bool InstallJournal::recordMovedAside(int index, bool moved)
{
    // Not synced, so a power cut may lose this line. Index 3 with moved false gives "moved-aside 3
    // false".
    return append("moved-aside " + QByteArray::number(index) + (moved ? " true\n" : " false\n"));
}

bool InstallJournal::recordMadeAsideFolder(const QString &folder)
{
    return append(line(MadeAsideFolder, folder));
}

bool InstallJournal::recordPlaced(int index)
{
    return append("placed " + QByteArray::number(index) + '\n');
}

bool InstallJournal::end(Ending ending)
{
    switch (ending) {
    case Ending::Open:
        // Nothing is written: a journal without an ending line is what read() reports as Open.
        return true;
    case Ending::Placed:
        // Needs no sync: a journal that lost this line after a power cut still shows every
        // file placed, and a recovery then comes to the same end.
        return append(PlacedEnding + '\n');
    case Ending::Undone:
        // Must reach the disk before the staging folder goes: without it, staged files
        // missing would read as files placed.
        return append(UndoneEnding + '\n', true);
    }
    return false;
}

void InstallJournal::close()
{
    m_file.close();
}

bool InstallJournal::append(const QByteArray &text, bool durably)
{
    return m_file.isOpen() && m_fileSystem.append(m_file, text, durably);
}

bool InstallJournal::read(const QString &path, Contents *contents)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // split() returns at least one element even for an empty file, so there is always one to
    // remove. Text ending in a line break yields an empty last element, and dropping that loses
    // nothing.
    QByteArrayList lines = file.readAll().split('\n');
    // A crash may cut the last line short; only whole lines count.
    lines.removeLast();
    if (lines.isEmpty() || lines.first() != Header)
        return false;

    *contents = Contents();
    int index = 1;
    for (; index < lines.size() && lines[index] != PlanEnd; ++index) {
        const QByteArray &text = lines[index];
        // The first space parts key from value: in "aside-file my%20docs/a.txt" it is at 10, and
        // the value starts at 11. An unknown key fails the whole read, with contents possibly half
        // filled.
        const int space = text.indexOf(' ');
        if (space < 0 || !readPlanLine(text.left(space), text.mid(space + 1), contents->plan))
            return false;
    }
    // Reaching the end of the list here means the closing line of the plan was not found.
    if (index == lines.size() || contents->plan.installFolder.isEmpty()
        || contents->plan.asideFolder.isEmpty())
        return false;

    // Starts after the plan's closing line. Unlike in the plan, other lines are passed over, the
    // "moved-aside" and "placed" steps among them; if several endings are present, the last one
    // counts.
    for (++index; index < lines.size(); ++index) {
        const QByteArray &text = lines[index];
        if (text == PlacedEnding)
            contents->ending = Ending::Placed;
        else if (text == UndoneEnding)
            contents->ending = Ending::Undone;
        else if (text.startsWith(MadeAsideFolder + ' '))
            contents->madeAsideFolders += decoded(text.mid(MadeAsideFolder.size() + 1));
    }
    return true;
}
