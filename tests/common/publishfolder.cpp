/*
 * Fills the publisher's options from the three paths, runs it once and reduces its status to a
 * bool, with any status but Published counting as failure.
 */
#include "publishfolder.h"

#include "publish/publisher.h"

#include <QDebug>

bool publishFolder(const QString &folder, const QString &out, const QString &secretKey)
{
    Publisher::Options options;
    options.folder = folder;
    options.outFolder = out;
    options.secretKeyFile = secretKey;
    Publisher publisher(options);
    const bool published = publisher.run() == Publisher::Status::Published;
    if (!published)
        qWarning() << publisher.errorString();
    return published;
}
