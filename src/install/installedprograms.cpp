/*
 * Holds the fixed table of programs and their shortcut captions, built on the first call and
 * shared by reference until the program ends.
 */
#include "installedprograms.h"

namespace InstalledPrograms {

const QList<Program> &all()
{
    static const QList<Program> programs = {
        { QStringLiteral("Nerith服务端1"), QStringLiteral("TolvaServer1.exe") },
        { QStringLiteral("Nerith服务端2"), QStringLiteral("TolvaServer2.exe") },
        { QStringLiteral("Nerith客户端1"), QStringLiteral("TolvaClient1.exe") },
        { QStringLiteral("Nerith客户端2"), QStringLiteral("TolvaClient2.exe") },
    };
    return programs;
}

} // namespace InstalledPrograms
