#pragma once

#include <QtGlobal>

// How the update from the previous package fetches, shared by the updater and by the cost the
// publishing tool reports, so that the report plans what the updater does.
namespace FetchPolicy {

// The end of the package is fetched in one request of this size: the end records, and for
// most packages the whole directory with them.
constexpr qint64 TailRequestSize = 128 * 1024;
// A directory larger than that (some 1,500 entries and more) would cost a second round trip;
// the new package's is most likely about as large as the previous package's, so the first
// request asks for that end and a sixteenth more, up to this much.
constexpr qint64 LargestFirstTailRequest = 16 * 1024 * 1024;

constexpr qint64 firstTailRequest(qint64 previousTailLength)
{
    const qint64 likely = previousTailLength + previousTailLength / 16;
    return likely <= TailRequestSize ? TailRequestSize
                                     : (likely < LargestFirstTailRequest ? likely : LargestFirstTailRequest);
}
// At most this many bytes travel in one Range request ...
constexpr qint64 BytesPerRequest = 4 * 1024 * 1024;
// ... and this many requests are in flight at once: the connections the network layer opens
// to a host.
constexpr int RequestsInFlight = 6;
// When more than this share of the package is still to be fetched, a whole download is the
// better deal: it resumes across runs, an update from the previous package starts over.
constexpr double MaximumFetchedShare = 0.5;

} // namespace FetchPolicy
