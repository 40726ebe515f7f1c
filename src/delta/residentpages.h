#pragma once

#include <QtGlobal>

// Lets the system take back the resident pages of a read-only file mapping that lie wholly in
// [data, data + length): they stay mapped, and a later touch reads them again from the file.
// Patching walks a large mapped entry and its delta once; without this every page it touched
// would stay resident to the end, where only the stretch in use needs to be.
void releaseResidentPages(const uchar *data, qint64 length);
