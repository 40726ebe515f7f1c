#pragma once

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/resource.h>

// Lowers the largest file this process may write, as a full disk would, until it goes: a
// write past the limit then fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();

    bool isSet() const { return set; }

private:
    rlimit saved{};
    bool set = false;
};
#endif
