#include "residentpages.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

quintptr pageSize()
{
#ifdef Q_OS_WIN
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? quintptr(size) : 4096;
#endif
}

} // namespace

void releaseResidentPages(const uchar *data, qint64 length)
{
    if (!data || length <= 0)
        return;
    static const quintptr page = pageSize();
    const quintptr begin = (quintptr(data) + page - 1) / page * page;
    const quintptr end = (quintptr(data) + quintptr(length)) / page * page;
    if (end <= begin)
        return;
    void *pages = reinterpret_cast<void *>(begin);
#ifdef Q_OS_WIN
    // Unlocking pages that are not locked takes them out of the working set; the call then
    // reports ERROR_NOT_LOCKED, which is what is asked for here.
    VirtualUnlock(pages, end - begin);
#else
    // Clean pages of a shared file mapping: dropped here, read again from the file if touched.
    madvise(pages, end - begin, MADV_DONTNEED);
#endif
}
