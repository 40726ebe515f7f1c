#pragma once

#include <QLoggingCategory>
#include <QMetaEnum>
#include <QUrl>

// Lines for the support log only: what support needs beyond the debug output (settings,
// requests, retries, fall-backs, verdicts, installation steps, the exit code). Off unless a
// SupportLog is writing, so that the debug output stays as it is.
//     qCInfo(lcSupport) << "retry in" << ms << "ms";
Q_DECLARE_LOGGING_CATEGORY(lcSupport)

// The bare name of a value of a Q_ENUM, for a log line: "Installed", not
// "InstallResult::Outcome::Installed".
template<typename Enum>
const char *keyOf(Enum value)
{
    return QMetaEnum::fromType<Enum>().valueToKey(int(value));
}

// A URL as the log shows it: never a user name or password it carries (a proxy's, a server's).
inline QString loggedUrl(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}
