#pragma once

class QThread;

// Starts a worker thread and waits for its end, for at most milliseconds, while this thread's
// event loop keeps turning for the servers that live in the test; false when it did not end.
bool runToEnd(QThread &worker, int milliseconds = 30000);
