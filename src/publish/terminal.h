#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The little the command needs of the terminal it runs on.
namespace Terminal {

// Whether a person can answer a question: the standard input is a terminal.
bool isInteractive();
// Whether a progress line can be redrawn: the standard error is a terminal.
bool isProgressShown();
// Asks on the terminal with echo off; nothing when the input ends first.
std::optional<QByteArray> readPassword(const QString &prompt);

} // namespace Terminal
