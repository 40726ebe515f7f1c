#pragma once

#include "settings/updatesettings.h"
#include "flow/updateflow.h"

#include <QSignalSpy>
#include <QString>


// Settings for a whole update inside a sandbox folder: the temporary folder, the installation
// folder, the desktop and the program's folder all below it, made where a run expects them to
// exist already. Retries follow at once unless a test sets delays.
UpdateSettings sandboxedSettings(const QString &sandbox, const QString &packageUrl);

// An UpdateFlow with a spy on each of its signals that a test asserts on. Destroying it is the
// program's end: its workers are stopped, an installation runs out.
class FlowUnderTest : public UpdateFlow
{
public:
    explicit FlowUnderTest(const UpdateSettings &settings);

    QSignalSpy pending;
    QSignalSpy failed;
    QSignalSpy unpackFailed;
    QSignalSpy installFailed;
    QSignalSpy finished;
};
