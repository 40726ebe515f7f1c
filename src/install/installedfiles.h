#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The record of what the last installation put in place: the path of every file its package
// installed, relative to the installation folder, kept in the hidden file ".package-files"
// beside ".package-timestamp". It is written into the staged package and goes in with its files
// (and is finished or undone with them after a crash), so that it always names the files of
// the installation that is in place.
//
// The next update moves aside only what the record names; a file that no package installed
// (a saved game, the player's settings, a screenshot) stays in the installation and is copied
// aside. Without a record (an installation the updater did not make), or with one that cannot
// be read, every file moves aside as it always has.
//
// The file: the line "tolva-package-files 1", one line "file <path>" per file (UTF-8, percent-
// encoded as the swap's journal writes paths, '/' between folders), and the line "end". The
// reader takes exactly what the writer writes and nothing else, at most MaximumFileSize bytes
// (a larger file is refused before it is read).
class InstalledFiles
{
public:
    static constexpr qint64 MaximumFileSize = 16 * 1024 * 1024;

    enum class State {
        Missing,  // no record: the installation was not made by this updater
        Recorded, // read: the files it names are the packages'
        Refused,  // there, but not a record this updater writes; see problem()
    };

    static QString fileName();
    static QString filePath(const QString &folder);

    // What folder records.
    static InstalledFiles read(const QString &folder);
    // Writes the record of files into folder as a whole, hidden; false when it cannot.
    static bool write(const QString &folder, const QStringList &files);

    // The record's text, and back: nothing (and why, in *problem) for any text the writer
    // would not have written.
    static QByteArray serialize(const QStringList &files);
    static std::optional<QStringList> parse(const QByteArray &text, QString *problem = nullptr);

    State state() const { return m_state; }
    QString problem() const { return m_problem; }
    int size() const { return m_files.size(); }
    // Whether the record names the file at this path (compared as the file system compares
    // names: without regard to case on Windows).
    bool contains(const QString &relativePath) const;

    // The form in which paths are compared.
    static QString keyOf(const QString &relativePath);

private:
    State m_state = State::Missing;
    QSet<QString> m_files;
    QString m_problem;
};
