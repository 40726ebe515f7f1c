#include "terminal.h"

#include <cstdio>
#include <iostream>
#include <string>

#ifdef Q_OS_WIN
#include <QString>

#include <io.h>
#include <iterator>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
// A console hands out characters; read as bytes they would be in its code page, losing what
// that cannot show. The password's bytes are its UTF-8, as minisign derives the key from them.
std::optional<std::string> readConsoleLine(HANDLE input)
{
    QString line;
    wchar_t buffer[256];
    while (!line.endsWith(QLatin1Char('\n'))) {
        DWORD read = 0;
        if (!ReadConsoleW(input, buffer, DWORD(std::size(buffer)), &read, nullptr) || read == 0)
            break;
        line += QString::fromWCharArray(buffer, int(read));
    }
    SecureZeroMemory(buffer, sizeof buffer);
    if (line.isEmpty())
        return std::nullopt;
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    std::string bytes = line.toStdString();
    line.fill(QChar(0));
    return bytes;
}
#endif

} // namespace

namespace Terminal {

bool isInteractive()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stdin));
#else
    return isatty(STDIN_FILENO);
#endif
}

bool isProgressShown()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stderr));
#else
    return isatty(STDERR_FILENO);
#endif
}

std::optional<QByteArray> readPassword(const QString &prompt)
{
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
#ifdef Q_OS_WIN
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    GetConsoleMode(input, &mode);
    SetConsoleMode(input, mode & ~DWORD(ENABLE_ECHO_INPUT));
#else
    termios saved {};
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
#endif
    std::string line;
#ifdef Q_OS_WIN
    const std::optional<std::string> typed = readConsoleLine(input);
    const bool read = bool(typed);
    if (typed)
        line = *typed;
    SetConsoleMode(input, mode);
#else
    const bool read = bool(std::getline(std::cin, line));
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
#endif
    std::fputs("\n", stderr);
    if (!read)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QByteArray password = QByteArray::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

} // namespace Terminal
