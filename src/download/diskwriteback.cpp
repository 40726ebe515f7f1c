#include "diskwriteback.h"

#include <QFileDevice>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

void startDiskWriteback(QFileDevice &file, qint64 offset, qint64 length)
{
#ifdef Q_OS_LINUX
    if (length > 0 && file.handle() >= 0)
        ::sync_file_range(file.handle(), offset, length, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file)
    Q_UNUSED(offset)
    Q_UNUSED(length)
#endif
}
