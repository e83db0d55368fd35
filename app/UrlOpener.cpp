/*
 * Opens what the player hands to the desktop with xdg-open, started detached without the variables
 * the player set for itself. setSmallTextureAtlas returns the names it set, and a UrlOpener given
 * those names withholds them from each start while it is the handler for file, http and https.
 */
#include "app/UrlOpener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QProcessEnvironment>

namespace kvr::app {

namespace {

const char* const kSchemes[] = { "file", "http", "https" };

} // namespace

QStringList setSmallTextureAtlas()
{
    // Either one set means the user chose, so nothing is set and the empty list means no UrlOpener
    // is made.
    if (qEnvironmentVariableIsSet("QSG_ATLAS_WIDTH") || qEnvironmentVariableIsSet("QSG_ATLAS_HEIGHT"))
        return {};
    qputenv("QSG_ATLAS_WIDTH", "512");
    qputenv("QSG_ATLAS_HEIGHT", "512");
    return { QStringLiteral("QSG_ATLAS_WIDTH"), QStringLiteral("QSG_ATLAS_HEIGHT") };
}

UrlOpener::UrlOpener(const QStringList& withheld, QObject* parent)
    : QObject(parent)
    , withheld_(withheld)
{
    for (const char* scheme : kSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

UrlOpener::~UrlOpener()
{
    for (const char* scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void UrlOpener::open(const QUrl& url)
{
    // A copy of this process's environment, so the player's own settings stay in force.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : withheld_)
        environment.remove(name);
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    // The percent-encoded form goes to xdg-open as one argument, with no shell in between.
    opener.setArguments({ QString::fromUtf8(url.toEncoded()) });
    opener.setProcessEnvironment(environment);
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    // Detached: the handler may run for as long as the browser it starts.
    if (!opener.startDetached())
        qWarning("UrlOpener: cannot start xdg-open for %s", qPrintable(url.toDisplayString(QUrl::RemovePassword)));
}

} // namespace kvr::app
