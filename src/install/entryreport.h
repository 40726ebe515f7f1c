#pragma once

#include "install/zipextract_p.h"

#include <QString>

// How the support log names an entry of a package and what is wrong with it, for the refusals
// of the package check and the failures of the unpacking alike.
namespace EntryReport {

// entry 6, "data/a.txt": the index in the central directory, the name decoded and cleaned.
QString entry(qint64 index, const QString &name);

// Why a name is refused (see check_entry_name): the fault and the character or name it lies in.
QString nameRefusal(const QString &name, const zip_name_problem &problem);

// The entry whose unpacking failed and what failed there, the system's word included.
QString failure(const zip_extract_failure &failure);

} // namespace EntryReport
