/*
 * Drives the desktop's file chooser over the session bus without blocking. ask() builds the
 * portal's option map, turning name filters into the portal's filter structures through
 * splitNameFilter. It subscribes on the request path it predicts from the bus name and a fresh
 * token, then sends OpenFile or SaveFile asynchronously. The reply either confirms that path or
 * names another, which replaces the subscription. onResponse ends the question through forget()
 * and reports a choice, a non-acceptance or an unusable portal; requestPath_ alone decides busy().
 */
#include "platform/FileChooserPortal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QUrl>
#include <QWindow>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString chooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// One pattern of a filter as the portal takes it: type 0 is a glob, 1 a MIME type.
struct FilterRule {
    uint type = 0;
    QString pattern;
};

// Marshalled as the structure (sa(us)): a label shown in the chooser followed by its rules.
struct Filter {
    QString name;
    QList<FilterRule> rules;
};

} // namespace

Q_DECLARE_METATYPE(FilterRule)
Q_DECLARE_METATYPE(Filter)

namespace {

// Write and read list the fields in the portal's order, type before pattern; swapping them would
// give a structure of the wrong signature.
QDBusArgument& operator<<(QDBusArgument& argument, const FilterRule& rule)
{
    argument.beginStructure();
    argument << rule.type << rule.pattern;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, FilterRule& rule)
{
    argument.beginStructure();
    argument >> rule.type >> rule.pattern;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const Filter& filter)
{
    argument.beginStructure();
    argument << filter.name << filter.rules;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Filter& filter)
{
    argument.beginStructure();
    argument >> filter.name >> filter.rules;
    argument.endStructure();
    return argument;
}

// The static initialiser runs the registrations once per process, however many portals are
// constructed; C++ makes that initialisation thread-safe.
void registerTypes()
{
    static const bool done = [] {
        qDBusRegisterMetaType<FilterRule>();
        qDBusRegisterMetaType<QList<FilterRule>>();
        qDBusRegisterMetaType<Filter>();
        qDBusRegisterMetaType<QList<Filter>>();
        return true;
    }();
    (void)done;
}

// The portal names a window by its windowing system's handle; an empty text when there is none to give.
QString parentWindowId(const QVariant& value)
{
    auto* window = qobject_cast<QWindow*>(value.value<QObject*>());
    if (!window || QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    // Hexadecimal without a prefix: a winId of 0x3a00007 gives "x11:3a00007".
    return QStringLiteral("x11:%1").arg(window->winId(), 0, 16);
}

} // namespace

namespace kvr::platform {

// Example: "Playlists (*.m3u *.pls)" gives the name "Playlists" and the patterns "*.m3u" and
// "*.pls"; "(*.mkv)" has an empty name, so the pattern text "*.mkv" becomes the name.
void splitNameFilter(const QString& filter, QString* name, QStringList* patterns)
{
    // The lazy first group stops at the final parenthesised group, which must end the text and
    // hold no nested parentheses.
    static const QRegularExpression withPatterns(QStringLiteral("^(.*?)\\s*\\(([^()]*)\\)\\s*$"));
    const QRegularExpressionMatch match = withPatterns.match(filter);
    if (match.hasMatch()) {
        *name = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
        *patterns = match.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    } else {
        *name = filter;
        patterns->clear();
    }
    // Also catches "Name ()" and a group holding only spaces, so every filter has at least one
    // rule.
    if (patterns->isEmpty())
        *patterns = QStringList { QStringLiteral("*") };
}

FileChooserPortal::FileChooserPortal(QObject* parent)
    : QObject(parent)
{
    registerTypes();
}

FileChooserPortal::~FileChooserPortal()
{
    forget();
}

bool FileChooserPortal::ask(const QVariantMap& options)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (busy() || unusable_ || !bus.isConnected())
        return false;

    // A process-wide counter gives each question a distinct handle_token, hence a distinct request
    // path, even across several portal objects.
    static uint counter = 0;
    const QString token = QStringLiteral("kestrune%1").arg(++counter);
    // Where the portal will answer: listening before asking, so no answer can come before we listen.
    QString sender = bus.baseService().mid(1);
    // The unique name ":1.42" becomes "1_42", the form the request path uses.
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    listen(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));

    const QString mode = options.value(QStringLiteral("mode")).toString();
    const bool save = mode == QLatin1String("save");
    QVariantMap portalOptions;
    portalOptions.insert(QStringLiteral("handle_token"), token);
    portalOptions.insert(QStringLiteral("modal"), true);
    const QString acceptLabel = options.value(QStringLiteral("acceptLabel")).toString();
    if (!acceptLabel.isEmpty())
        portalOptions.insert(QStringLiteral("accept_label"), acceptLabel);
    // multiple and directory belong to OpenFile only; any mode other than "openMany" or "folder",
    // "open" included, sends both as false.
    if (!save) {
        portalOptions.insert(QStringLiteral("multiple"), mode == QLatin1String("openMany"));
        portalOptions.insert(QStringLiteral("directory"), mode == QLatin1String("folder"));
    }
    QList<Filter> filters;
    for (const QString& text : options.value(QStringLiteral("nameFilters")).toStringList()) {
        Filter filter;
        QStringList patterns;
        splitNameFilter(text, &filter.name, &patterns);
        for (const QString& pattern : patterns)
            filter.rules.append(FilterRule { 0, pattern });
        filters.append(filter);
    }
    if (!filters.isEmpty()) {
        portalOptions.insert(QStringLiteral("filters"), QVariant::fromValue(filters));
        portalOptions.insert(QStringLiteral("current_filter"), QVariant::fromValue(filters.first()));
    }
    const QString currentName = options.value(QStringLiteral("currentName")).toString();
    if (save && !currentName.isEmpty())
        portalOptions.insert(QStringLiteral("current_name"), currentName);
    const QUrl folder = options.value(QStringLiteral("currentFolder")).toUrl();
    if (folder.isLocalFile()) {
        // A byte string ending in NUL: paths are bytes, not text.
        QByteArray bytes = QFile::encodeName(folder.toLocalFile());
        bytes.append('\0');
        portalOptions.insert(QStringLiteral("current_folder"), bytes);
    }

    QDBusMessage call = QDBusMessage::createMethodCall(
        portalService, portalPath, chooserInterface, save ? QStringLiteral("SaveFile") : QStringLiteral("OpenFile"));
    call << parentWindowId(options.value(QStringLiteral("window"))) << options.value(QStringLiteral("title")).toString()
         << portalOptions;
    // Timed from just before the call, so onResponse can tell an instant code 2 from a user
    // closing the chooser.
    asked_.start();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *done;
        // If the Response already arrived and forget() ran, the late reply is ignored.
        if (!busy())
            return;
        if (reply.isError()) {
            // An error means no chooser will answer, so the predicted subscription is dropped
            // before the caller is told.
            forget();
            emit unavailable(reply.error().message());
            return;
        }
        // An older portal answers on a path of its own choosing.
        const QString path = reply.value().path();
        if (path != requestPath_) {
            forget();
            listen(path);
        }
    });
    return true;
}

void FileChooserPortal::listen(const QString& path)
{
    requestPath_ = path;
    // Only the portal's answer: any other client could send a Response on this path and pick the file.
    QDBusConnection::sessionBus().connect(
        portalService, path, requestInterface, QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    emit busyChanged();
}

// Does nothing once requestPath_ is empty, with no disconnect and no signal, so onResponse, the
// error path and the destructor can all call it.
void FileChooserPortal::forget()
{
    if (requestPath_.isEmpty())
        return;
    QDBusConnection::sessionBus().disconnect(portalService, requestPath_, requestInterface, QStringLiteral("Response"),
        this, SLOT(onResponse(uint, QVariantMap)));
    requestPath_.clear();
    emit busyChanged();
}

void FileChooserPortal::onResponse(uint response, const QVariantMap& results)
{
    // The subscription goes first, so busy() is already false and ask() works again before
    // finished or unavailable reach the caller.
    forget();
    // A backend that fails answers 2 within milliseconds; so does none that showed a chooser to a user.
    if (response == 2 && asked_.isValid() && asked_.elapsed() < unservedWithinMs_) {
        qWarning("FileChooserPortal: the desktop's file chooser answered at once without a choice; using the "
                 "player's own file dialog from now on");
        unusable_ = true;
        emit unusableChanged();
        emit unavailable(QStringLiteral("The desktop's file chooser cannot be shown"));
        return;
    }
    QStringList urls;
    const QVariant uris = results.value(QStringLiteral("uris"));
    // The uris array may arrive unconverted as a QDBusArgument or already as a string list, so
    // both forms are read.
    if (response == 0 && uris.metaType() == QMetaType::fromType<QDBusArgument>())
        uris.value<QDBusArgument>() >> urls;
    else if (response == 0)
        urls = uris.toStringList();
    // 1 is a cancel, 2 an interaction that ended otherwise (Esc, the chooser's window closed): nothing chosen.
    emit finished(response == 0 && !urls.isEmpty(), urls);
}

} // namespace kvr::platform
