#pragma once

#include "delta/deltaindex.h"

// Well-formed delta descriptions for the tests and the fuzzer's seeds: two releases, stored and
// deflated entries, a name that is not ASCII.
namespace DeltaIndexSamples {

DeltaEntry entry(const QByteArray &name, quint16 method, qint64 headerOffset, qint64 deltaOffset, qint64 deltaLength);
DeltaIndex description();

} // namespace DeltaIndexSamples
