#pragma once

#include <sys/resource.h>

// Lowers the largest file this process may write, as a full disk would: a write past the
// limit fails with EFBIG (the signal it would raise is ignored). Restored on destruction.
// POSIX only.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isActive() const { return active; }

private:
    rlimit saved {};
    bool active = false;
};
