#pragma once

#include <QByteArray>

// A test that starts a server on 127.0.0.1 must know that what answers at the port is that
// server, not another one (of a test run beside it, say) that held the port first. Each start
// draws a token that only the server started with it can answer with.
namespace ServerIdentity {

// Random, and fit for a URL path and a response body.
QByteArray newToken();

// Whether what listens at port answers "GET path" with status 200 and exactly body, within
// timeoutMs.
bool answers(quint16 port, const QByteArray &path, const QByteArray &body, int timeoutMs = 2000);

} // namespace ServerIdentity
