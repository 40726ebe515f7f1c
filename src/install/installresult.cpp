#include "installresult.h"

#include "ui/progressdisplay.h"

#include <QDir>

namespace {

// The same figures as the download's texts: one decimal, MB of 2^20 bytes.
QString megabytesText(qint64 bytes)
{
    return QString::number(ProgressDisplay::megabytes(bytes), 'f', 1);
}

QString failedText(const QString &reason)
{
    return QStringLiteral("安装失败: ") + reason;
}

} // namespace

InstallResult::InstallResult(Outcome outcome, const QString &userText, const QString &detail,
                             int zipCode)
    : m_outcome(outcome)
    , m_userText(userText)
    , m_detail(detail)
    , m_zipCode(zipCode)
{
}

InstallResult InstallResult::installed()
{
    return InstallResult(Outcome::Installed, QString(), QString());
}

InstallResult InstallResult::cancelled()
{
    return InstallResult(Outcome::Cancelled, QString(), QStringLiteral("cancelled before the swap"));
}

InstallResult InstallResult::packageRefused(int zipCode, const QString &detail)
{
    return InstallResult(Outcome::PackageRefused, failedText(QStringLiteral("安装包无效")), detail,
                         zipCode);
}

InstallResult InstallResult::unpackFailed(int zipCode, const QString &detail)
{
    return InstallResult(Outcome::UnpackFailed, failedText(QStringLiteral("文件解压失败")), detail,
                         zipCode);
}

InstallResult InstallResult::noSpace(qint64 neededBytes, qint64 availableBytes)
{
    const QString text = failedText(QStringLiteral("磁盘空间不足 (需要 %1 MB, 可用 %2 MB)")
                                            .arg(megabytesText(neededBytes),
                                                 megabytesText(availableBytes)));
    return InstallResult(Outcome::NoSpace, text,
                         QStringLiteral("%1 bytes needed, %2 available").arg(neededBytes).arg(availableBytes));
}

InstallResult InstallResult::fileInUse(const QString &file, const QString &detail)
{
    return InstallResult(Outcome::FileInUse,
                         failedText(QStringLiteral("文件被占用 ") + QDir::toNativeSeparators(file)),
                         detail);
}

InstallResult InstallResult::folderInTheWay(const QString &path)
{
    return InstallResult(Outcome::PathBlocked,
                         failedText(QStringLiteral("已有同名文件夹 ") + QDir::toNativeSeparators(path)),
                         QStringLiteral("a folder stands where a file goes: ") + path);
}

InstallResult InstallResult::fileInTheWay(const QString &path)
{
    return InstallResult(Outcome::PathBlocked,
                         failedText(QStringLiteral("已有同名文件 ") + QDir::toNativeSeparators(path)),
                         QStringLiteral("a file stands where a folder goes: ") + path);
}

InstallResult InstallResult::linkInTheWay(const QString &path)
{
    return InstallResult(Outcome::PathBlocked,
                         failedText(QStringLiteral("路径中有链接 ") + QDir::toNativeSeparators(path)),
                         QStringLiteral("a link stands where a folder goes: ") + path);
}

InstallResult InstallResult::writeFailed(const QString &path, const QString &detail)
{
    return InstallResult(Outcome::WriteFailed,
                         failedText(QStringLiteral("无法写入 ") + QDir::toNativeSeparators(path)),
                         detail);
}

InstallResult InstallResult::recoveryFailed(const QString &installFolder, const QString &detail)
{
    InstallResult result(Outcome::WriteFailed,
                         failedText(QStringLiteral("安装未完成, 无法还原 ") + QDir::toNativeSeparators(installFolder)),
                         detail);
    result.setNeedsRecovery(true);
    return result;
}

bool InstallResult::showsErrorBox() const
{
    return m_outcome == Outcome::PackageRefused || m_outcome == Outcome::UnpackFailed;
}

bool InstallResult::isRetryable() const
{
    switch (m_outcome) {
    case Outcome::NoSpace:
    case Outcome::FileInUse:
    case Outcome::PathBlocked:
    case Outcome::WriteFailed:
        return true;
    case Outcome::Installed:
    case Outcome::Cancelled:
    case Outcome::PackageRefused:
    case Outcome::UnpackFailed:
        return false;
    }
    return false;
}
