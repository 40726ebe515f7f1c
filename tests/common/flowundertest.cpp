#include "flowundertest.h"

#include <QDir>

UpdateSettings sandboxedSettings(const QString &sandbox, const QString &packageUrl)
{
    UpdateSettings settings;
    settings.packageUrl = packageUrl;
    settings.tempFolder = sandbox + QStringLiteral("/tmp");
    settings.installFolder = QDir::toNativeSeparators(sandbox + QStringLiteral("/Tolva"));
    settings.desktopFolder = sandbox + QStringLiteral("/Desktop");
    settings.programFolder = sandbox + QStringLiteral("/bin");
    settings.retryDelaysMs.clear();
    for (const QString &folder : { settings.tempFolder, settings.desktopFolder, settings.programFolder })
        QDir().mkpath(folder);
    return settings;
}

FlowUnderTest::FlowUnderTest(const UpdateSettings &settings)
    : UpdateFlow(settings)
    , pending(this, &UpdateFlow::retryPending)
    , failed(this, &UpdateFlow::downloadFailed)
    , unpackFailed(this, &UpdateFlow::unpackFailed)
    , installFailed(this, &UpdateFlow::installFailed)
    , finished(this, &UpdateFlow::finished)
{
}
