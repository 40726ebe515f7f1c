#include "ui/update.h"

#include <QApplication>
#include <QDebug>
#include <QSslSocket>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    qDebug() << "OpenSSL支持情况:" << QSslSocket::supportsSsl();
    qDebug() << "OpenSSL Version:" << QSslSocket::sslLibraryBuildVersionString();

    Update window;
    window.show();
    return app.exec();
}
