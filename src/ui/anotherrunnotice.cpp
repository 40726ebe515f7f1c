#include "anotherrunnotice.h"

#include <QDir>
#include <QIcon>
#include <QMessageBox>

std::unique_ptr<QMessageBox> anotherRunNotice(const QString &installFolder)
{
    auto notice = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Update"),
                                                QStringLiteral("另一个更新程序正在更新 ")
                                                        + QDir::toNativeSeparators(installFolder),
                                                QMessageBox::Ok);
    notice->setWindowIcon(QIcon(QStringLiteral(":/Image/Resource/icon.ico")));
    return notice;
}
