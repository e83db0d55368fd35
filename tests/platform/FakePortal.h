#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace kvr::test {

// One filter of a question: its name and its (type, pattern) pairs, type 0 a glob and 1 a MIME type.
struct PortalFilter {
    QString name;
    QList<std::pair<uint, QString>> patterns;
};

// The desktop's portal as far as the file chooser goes, on a bus connection of its own: it records each
// question and answers it on the Request path as the real one does, after its reply to the call. Only on a
// private session bus: on a shared one every chooser of every test would ask it.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
    Q_PROPERTY(uint response MEMBER response)
    Q_PROPERTY(QStringList uris MEMBER uris)
    Q_PROPERTY(int delayMs MEMBER delayMs)
    Q_PROPERTY(QString method MEMBER method NOTIFY asked)
    Q_PROPERTY(QString title MEMBER title NOTIFY asked)
    Q_PROPERTY(int questions MEMBER questions NOTIFY asked)
    Q_PROPERTY(bool registered MEMBER registered CONSTANT)

public:
    explicit FakePortal(const QString& connectionName = QStringLiteral("fake-portal"), QObject* parent = nullptr);
    ~FakePortal() override;

    // What the next question is answered with.
    uint response = 0;
    QStringList uris;
    // Answer on a path of the portal's own instead of the one the token names (older portals).
    bool ownPath = false;
    // How long after its reply to the call the answer comes: a user takes a while, a failing backend does not.
    int delayMs = 20;

    bool registered = false;
    int questions = 0;
    QString method;
    QString parentWindow;
    QString title;
    QVariantMap options;
    QString lastPath;

    // The option as it came, for QML (a marshalled value as text).
    Q_INVOKABLE QVariant option(const QString& name) const { return options.value(name); }
    // Whether the filter at index lets fileName through as a desktop chooser matches: globs, case-sensitively.
    Q_INVOKABLE bool filterTakes(int index, const QString& fileName) const;
    // The "filters" option of the last question as it came; none when it is missing or not marshalled.
    QList<PortalFilter> filters() const;
    // The path the last question is answered on, for a client that answers in the portal's place.
    Q_INVOKABLE QString requestPath() const { return lastPath; }

signals:
    void asked();

public slots:
    QDBusObjectPath OpenFile(
        const QString& parent, const QString& titleText, const QVariantMap& opts, const QDBusMessage& call);
    QDBusObjectPath SaveFile(
        const QString& parent, const QString& titleText, const QVariantMap& opts, const QDBusMessage& call);

private:
    QDBusObjectPath answer(const QString& name, const QString& parent, const QString& titleText,
        const QVariantMap& opts, const QDBusMessage& call);

    QDBusConnection bus_;
};

} // namespace kvr::test
