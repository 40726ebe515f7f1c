#pragma once

#include <QString>

#include <memory>

class QMessageBox;

// What a start shows when another run is updating the installation and cannot bring its
// window forward: that one is at work, and on which installation. Closing it ends the start.
std::unique_ptr<QMessageBox> anotherRunNotice(const QString &installFolder);
