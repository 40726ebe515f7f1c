#pragma once

#include <QtGlobal>

// How the update from the previous package fetches, shared by the updater and by the cost the
// publishing tool reports, so that the report plans what the updater does.
namespace FetchPolicy {

// The end of the package is fetched in one request of this size: the end records, and for
// most packages the whole directory with them.
constexpr qint64 TailRequestSize = 128 * 1024;
// At most this many bytes travel in one Range request.
constexpr qint64 BytesPerRequest = 4 * 1024 * 1024;
// When more than this share of the package is still to be fetched, a whole download is the
// better deal: it resumes across runs, an update from the previous package starts over.
constexpr double MaximumFetchedShare = 0.5;

} // namespace FetchPolicy
