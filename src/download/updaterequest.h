#pragma once

#include "tlstrust.h"

#include <QNetworkRequest>

class QUrl;

// Every request of an update is made here, whatever it fetches (the package whole, its ranges
// and its end, its signature, its chunk index, the key list), so that all of them go out alike:
// - redirects followed, a few hops at most, never from HTTPS to HTTP;
// - the file's own bytes ("Accept-Encoding: identity"): offsets into a compressed transfer
//   would not be offsets into the file;
// - the TLS trust of the update;
// - "Cache-Control: no-cache" and, for HTTP/1.0 caches, "Pragma: no-cache": a cache between
//   the vendor and the player (an office's or a café's proxy) must ask the vendor's server
//   before it answers. Kept by heuristic freshness, a signature published days ago would meet
//   today's package, or yesterday's package and signature would pass for today's release.
namespace UpdateRequest {

constexpr int MaximumRedirects = 10;

QNetworkRequest make(const QUrl &url, const TlsTrust &trust);

} // namespace UpdateRequest
