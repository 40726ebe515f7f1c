#include "packagewriter.h"

#include <QFile>

#include <zip.h>

bool writePackage(const QString &path, const QMap<QString, QByteArray> &entries)
{
    QFile::remove(path);
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive)
        return false;

    bool ok = true;
    for (auto it = entries.cbegin(); ok && it != entries.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        if (name.endsWith('/')) {
            ok = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8) >= 0;
            continue;
        }
        // libzip reads the data when the archive is closed; entries outlives that.
        zip_source_t *source = zip_source_buffer(archive, it.value().constData(),
                                                 zip_uint64_t(it.value().size()), 0);
        ok = source && zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) >= 0;
        if (!ok && source)
            zip_source_free(source);
    }
    if (!ok) {
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}
