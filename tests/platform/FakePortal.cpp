/*
 * Stands in for the desktop portal's file chooser on a bus connection of its own. The constructor
 * exports the object and claims the portal's name, and the destructor gives both back. OpenFile
 * and SaveFile both go through answer, which records the question, builds the Request path from
 * the caller's unique name and handle_token, and sends a Response on that path delayMs later.
 * filters and filterTakes read back the marshalled filters option of the last question.
 */
#include "tests/platform/FakePortal.h"

#include <QDBusArgument>
#include <QRegularExpression>
#include <QTimer>

namespace kvr::test {

FakePortal::FakePortal(const QString& connectionName, QObject* parent)
    : QObject(parent)
    , bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
{
    bus_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this, QDBusConnection::ExportAllSlots);
    // registered reflects only the name claim, so it is false when the bus refuses the name.
    registered = bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

FakePortal::~FakePortal()
{
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    QDBusConnection::disconnectFromBus(bus_.name());
}

QDBusObjectPath FakePortal::OpenFile(
    const QString& parent, const QString& titleText, const QVariantMap& opts, const QDBusMessage& call)
{
    return answer(QStringLiteral("OpenFile"), parent, titleText, opts, call);
}

QDBusObjectPath FakePortal::SaveFile(
    const QString& parent, const QString& titleText, const QVariantMap& opts, const QDBusMessage& call)
{
    return answer(QStringLiteral("SaveFile"), parent, titleText, opts, call);
}

QDBusObjectPath FakePortal::answer(const QString& name, const QString& parent, const QString& titleText,
    const QVariantMap& opts, const QDBusMessage& call)
{
    ++questions;
    method = name;
    parentWindow = parent;
    title = titleText;
    options = opts;
    // A unique name such as ":1.42" becomes "1_42": the leading colon is dropped and dots become
    // underscores.
    QString sender = call.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    // With ownPath the token is ignored, so a client has to follow the path in the reply, not the
    // one it predicted.
    const QString path = ownPath ? QStringLiteral("/org/freedesktop/portal/desktop/request/other/1")
                                 : QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                       .arg(sender, opts.value(QStringLiteral("handle_token")).toString());
    // Kept for requestPath, so a test can send its own Response on the same path.
    lastPath = path;
    // After the reply: the caller learns the path first, as with the real portal.
    QTimer::singleShot(delayMs, this, [this, path] {
        // The signal carries the response code and results map, and it has no destination.
        QDBusMessage signal = QDBusMessage::createSignal(
            path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        QVariantMap results;
        if (!uris.isEmpty())
            results.insert(QStringLiteral("uris"), uris);
        signal << response << results;
        bus_.send(signal);
    });
    emit asked();
    return QDBusObjectPath(path);
}

bool FakePortal::filterTakes(int index, const QString& fileName) const
{
    const QList<PortalFilter> all = filters();
    if (index < 0 || index >= all.size())
        return false;
    // Only type 0 entries are tried. The converted glob is anchored and case-sensitive, so "*.m3u"
    // takes "a.m3u" but not "a.M3U".
    for (const auto& [type, pattern] : all[index].patterns) {
        const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern));
        if (type == 0 && glob.match(fileName).hasMatch())
            return true;
    }
    return false;
}

QList<PortalFilter> FakePortal::filters() const
{
    QList<PortalFilter> out;
    const QVariant value = options.value(QStringLiteral("filters"));
    // Any type other than an unmarshalled bus argument, including no option at all, yields no
    // filters.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return out;
    const auto argument = value.value<QDBusArgument>();
    // Walks a(sa(us)), which is an array of (name, array of (type, pattern)).
    argument.beginArray();
    while (!argument.atEnd()) {
        PortalFilter filter;
        argument.beginStructure();
        argument >> filter.name;
        argument.beginArray();
        while (!argument.atEnd()) {
            uint type = 0;
            QString pattern;
            argument.beginStructure();
            argument >> type >> pattern;
            argument.endStructure();
            filter.patterns.append({ type, pattern });
        }
        argument.endArray();
        argument.endStructure();
        out.append(filter);
    }
    argument.endArray();
    return out;
}

} // namespace kvr::test
