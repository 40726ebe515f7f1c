#pragma once

#include "downloaderror.h"

class QNetworkReply;

// What went wrong with a finished reply that reports an error, in the terms of a download: the
// kind of failure, the network layer's words for it, and for an HTTP answer its status and any
// Retry-After.
DownloadError downloadErrorFromReply(const QNetworkReply &reply);

// The network layer's words for a reply's error, for a log line: they name the URL whole, and a
// user name and password in it are left out.
QString replyErrorText(const QNetworkReply &reply);
