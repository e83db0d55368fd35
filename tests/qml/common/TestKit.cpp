/*
 * Connects QML tests to things outside QML. It sends key and drag events straight to a chosen
 * window, waits for rendered frames, grabs screenshots and reads the stored settings. It also
 * drives a loopback HTTP server, swaps a QML engine's incubation controller, and fronts a stalling
 * mount and an event-loop gap watcher. Most event helpers first resolve their target to a window
 * through windowOf, and the key helpers then make that window the focus window before sending. The
 * drag helpers share dragWindow_, dragPoint_ and dragData_, so enterDrag has to come before
 * moveDrag or dropDrag.
 */
#include "tests/qml/common/TestKit.h"

#include "tests/support/LoopGaps.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "ui/cast/DlnaController.h"

#include <QGlyphRun>
#include <QTextLayout>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDropEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <atomic>
#include <memory>

namespace kvr::test {

namespace {

// catchOpenedUrls and the destructor both loop over this one list, so a scheme added here is
// caught and handed back alike.
const char* const kCaughtSchemes[] = { "http", "https", "file" };

} // namespace

TestKit::TestKit(QObject* parent)
    : QObject(parent)
{
}

TestKit::~TestKit()
{
    // The engine is given back its own controller while stillController_, which it points at,
    // still exists; the member is destroyed only after this body.
    if (heldEngine_)
        holdIncubation(heldEngine_, false);
    // Schemes are unset only when catchOpenedUrls ran, so a kit that never caught leaves other
    // handlers of these schemes alone.
    if (catching_) {
        for (const char* scheme : kCaughtSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
}

void TestKit::catchOpenedUrls()
{
    // QDesktopServices invokes the slot by its name, so the string must match the slot openUrl.
    for (const char* scheme : kCaughtSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
    catching_ = true;
}

QString TestKit::scratchDir() const
{
    return QString::fromStdString(scratchDirectory().string());
}

QString TestKit::castStallNotice(const QString& receiver) const
{
    return kvr::ui::cast::DlnaController::stallNotice(receiver);
}

QString TestKit::fixture(const QString& name) const
{
    return QString::fromStdString(kvr::test::fixture(name.toStdString()).string());
}

int TestKit::run(const QString& commandLine) const
{
    return runCommand(commandLine.toStdString());
}

QWindow* TestKit::windowOf(QObject* target)
{
    if (auto* window = qobject_cast<QWindow*>(target))
        return window;
    if (auto* item = qobject_cast<QQuickItem*>(target))
        return item->window();
    // A pop-up (Menu, Dialog) is no item, but its content item lies in the window that shows it.
    if (target) {
        // Any object with an item-typed contentItem property qualifies; a null content item, or
        // one not yet shown in a window, gives nullptr.
        if (auto* content = qvariant_cast<QQuickItem*>(target->property("contentItem")))
            return content->window();
    }
    return nullptr;
}

bool TestKit::focus(QWindow* window)
{
    // Window shortcuts fire only in the focus window. QWindow::isActive is no proof: a window whose transient
    // parent has the focus counts as active too.
    if (QGuiApplication::focusWindow() == window)
        return true;
    // Activation is asynchronous, and qWaitFor keeps processing events while it polls, for at most
    // 5000 ms.
    window->requestActivate();
    if (QTest::qWaitFor([window] { return QGuiApplication::focusWindow() == window; }, 5000))
        return true;
    qWarning("TestKit: the window never got the keyboard focus");
    return false;
}

bool TestKit::keyClick(QObject* target, int key, int modifiers) const
{
    QWindow* window = windowOf(target);
    if (!window) {
        qWarning("TestKit: keyClick has no window to send to");
        return false;
    }
    if (!focus(window))
        return false;
    // The modifiers arrive from QML as a bit mask, for example Qt.ControlModifier |
    // Qt.ShiftModifier, and are taken over unchanged.
    QTest::keyClick(window, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
    return true;
}

bool TestKit::keyClicks(QObject* target, const QString& text) const
{
    QWindow* window = windowOf(target);
    if (!window) {
        qWarning("TestKit: keyClicks has no window to send to");
        return false;
    }
    if (!focus(window))
        return false;
    for (const QChar c : text) {
        const QString one(c);
        // Letters, digits and the space carry their key code, so key handlers see them as typed keys.
        int key = 0;
        if (c == QLatin1Char(' '))
            key = Qt::Key_Space;
        else if (c.isLetterOrNumber() && c.unicode() < 128)
            key = c.toUpper().unicode();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, one);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, one);
        // Both events are delivered synchronously, without QTest's delays, so all of text has been
        // handled when this returns.
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
    }
    return true;
}

bool TestKit::waitForFrame(QObject* target, int timeoutMs) const
{
    // A QPointer lets the wait loop notice when the window is deleted during processEvents.
    const QPointer<QQuickWindow> window = qobject_cast<QQuickWindow*>(windowOf(target));
    if (!window) {
        qWarning("TestKit: waitForFrame needs an item or a Qt Quick window");
        return false;
    }
    // Owned by the connections' functors as well, so a frame still being announced after the wait is over counts
    // into live memory.
    struct Seen {
        std::atomic<bool> synced { false };
        std::atomic<int> frames { 0 };
    };
    // Held by both lambdas through shared_ptr copies, so the counters outlive this call for as
    // long as the connections do.
    auto seen = std::make_shared<Seen>();
    // Only a frame synchronised after this call shows what the caller changed: one the render thread took before
    // (and swaps now, on a loaded machine) was laid out before the change.
    const QMetaObject::Connection sync = QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [seen] { seen->synced = true; }, Qt::DirectConnection);
    const QMetaObject::Connection swap = QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [seen] {
            // A swap counts only after a beforeSynchronizing seen since the connections were made.
            // A frame swapped before the first sync is ignored.
            if (seen->synced.load())
                seen->frames.fetch_add(1);
        },
        Qt::DirectConnection);
    // Schedules a frame, so the wait does not depend on something else asking for one.
    window->update();
    QDeadlineTimer deadline(timeoutMs);
    while (seen->frames.load() == 0 && window && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents does not deliver deferred deletions, so objects released with deleteLater
        // during the wait are flushed here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Yields the GUI thread briefly, giving the render thread time between polls.
        QThread::msleep(5);
    }
    // A deleted window took its connections with it, so disconnecting is needed only while it
    // lives.
    if (window) {
        QObject::disconnect(sync);
        QObject::disconnect(swap);
    }
    // False on timeout, or when the window went away before a counted frame.
    return seen->frames.load() > 0;
}

int TestKit::missingGlyphs(const QString& text, const QFont& font) const
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    // A very wide line keeps each paragraph on one line. The loop ends when the layout has no text
    // left for another line.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(100000);
    layout.endLayout();
    int missing = 0;
    // glyphRuns splits the text by the font actually used, fallbacks included. Glyph index 0 is
    // that font's missing-glyph box, so each such index counts once. Empty text gives 0.
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (const quint32 index : run.glyphIndexes())
            missing += index == 0 ? 1 : 0;
    }
    return missing;
}

QString TestKit::screenshot(QObject* target, const QString& name) const
{
    QWindow* window = windowOf(target);
    auto* quickWindow = qobject_cast<QQuickWindow*>(window);
    if (!quickWindow) {
        qWarning("TestKit: screenshot needs an item or a Qt Quick window");
        return {};
    }
    // The grab is in device pixels, while item geometry is in logical pixels.
    QImage image = quickWindow->grabWindow();
    if (auto* item = qobject_cast<QQuickItem*>(target)) {
        const qreal ratio = image.devicePixelRatio();
        const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        // The scene rectangle is scaled by the device pixel ratio. For example, an item at (10,
        // 20) of size 100×50 with ratio 2 is cut out as (20, 40, 200, 100).
        const QRect pixels(qRound(scene.x() * ratio), qRound(scene.y() * ratio), qRound(scene.width() * ratio),
            qRound(scene.height() * ratio));
        image = image.copy(pixels);
    }
    // The name is used unchanged as the file stem under the build tree's screenshots folder.
    const QString dir = QStringLiteral(KVR_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    // Written aside and renamed, so that a run beside this one in the same build tree never reads half a picture.
    QSaveFile file(path);
    // A failed grab counts as a failure too. commit puts the file in place only when every earlier
    // step succeeded.
    if (image.isNull() || !file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        qWarning("TestKit: could not save %s", qPrintable(path));
        return {};
    }
    return path;
}

QVariant TestKit::settingsValue(const QString& key) const
{
    QSettings settings;
    // sync writes out pending changes and reloads storage, so the answer reflects what is stored
    // now.
    settings.sync();
    return settings.value(key);
}

QStringList TestKit::settingsKeys(const QString& group) const
{
    QSettings settings;
    settings.sync();
    // childKeys lists only keys directly in the group, not those of its subgroups. An unknown
    // group gives an empty list.
    settings.beginGroup(group);
    return settings.childKeys();
}

void TestKit::serve(const QString& path, int status, const QString& body)
{
    http_.answer(path.toUtf8(), status, body.toUtf8());
}

void TestKit::hang(const QString& path)
{
    http_.hang(path.toUtf8());
}

bool TestKit::serveFile(const QString& path, const QString& filePath)
{
    QFile file(filePath);
    // An unreadable file serves nothing and returns false. Otherwise the whole file is read into
    // memory and served with status 200.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    http_.answer(path.toUtf8(), 200, file.readAll());
    return true;
}

int TestKit::requestCount(const QString& path) const
{
    const QByteArray wanted = path.toUtf8();
    int count = 0;
    for (const auto& request : http_.requests())
        count += request.path == wanted ? 1 : 0;
    return count;
}

QString TestKit::url(const QString& path) const
{
    return http_.url(path).toString();
}

void TestKit::setEnv(const QString& name, const QVariant& value) const
{
    // A QML null arrives as a null variant and undefined as an invalid one; either removes the
    // variable. Other values are converted with toString, for example 5 becomes "5".
    if (value.isNull() || !value.isValid())
        qunsetenv(name.toLocal8Bit().constData());
    else
        qputenv(name.toLocal8Bit().constData(), value.toString().toLocal8Bit());
}

bool TestKit::enterDrag(QObject* target, qreal x, qreal y, const QStringList& urls, const QString& text)
{
    // Any drag still under way is left first, so enters never stack.
    leaveDrag();
    auto* item = qobject_cast<QQuickItem*>(target);
    QWindow* window = windowOf(target);
    if (!window)
        return false;
    dragData_ = std::make_unique<QMimeData>();
    if (!urls.isEmpty()) {
        QList<QUrl> list;
        for (const QString& url : urls)
            list.append(QUrl(url));
        dragData_->setUrls(list);
    }
    if (!text.isEmpty())
        dragData_->setText(text);
    dragWindow_ = window;
    // x and y are in target's coordinates when target is an item, and in window coordinates
    // otherwise.
    dragPoint_ = item ? item->mapToScene(QPointF(x, y)) : QPointF(x, y);
    QDragEnterEvent enter(dragPoint_.toPoint(), Qt::CopyAction, dragData_.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    // The result is whether a handler in the window accepted the enter event.
    return enter.isAccepted();
}

bool TestKit::moveDrag(qreal dx, qreal dy)
{
    if (!dragWindow_ || !dragData_)
        return false;
    // Moves accumulate. For example, an enter at (10, 10) followed by moveDrag(5, 0) twice reaches
    // (20, 10).
    dragPoint_ += QPointF(dx, dy);
    QDragMoveEvent move(dragPoint_.toPoint(), Qt::CopyAction, dragData_.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dragWindow_, &move);
    return move.isAccepted();
}

bool TestKit::dropDrag()
{
    if (!dragWindow_ || !dragData_)
        return false;
    QDropEvent drop(dragPoint_, Qt::CopyAction, dragData_.get(), Qt::LeftButton, Qt::NoModifier);
    // The drop starts out rejected, so it reports true only when a handler accepts it.
    drop.setAccepted(false);
    QCoreApplication::sendEvent(dragWindow_, &drop);
    // Clearing the window ends the drag. moveDrag and dropDrag return false, and leaveDrag sends
    // nothing, until the next enterDrag.
    dragWindow_ = nullptr;
    return drop.isAccepted();
}

void TestKit::leaveDrag()
{
    if (dragWindow_) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(dragWindow_, &leave);
    }
    dragWindow_ = nullptr;
}

void TestKit::clearOpenedUrls()
{
    openedUrls_.clear();
    // Emitted even when the list was already empty.
    emit openedUrlsChanged();
}

bool TestKit::holdIncubation(QObject* target, bool hold)
{
    // While an engine is held, that engine is always used, so a release works whatever target it
    // is given. Otherwise the engine is target itself or the engine of target's QML context.
    QQmlEngine* engine = heldEngine_ ? heldEngine_.data() : qobject_cast<QQmlEngine*>(target);
    if (!engine)
        engine = qmlEngine(target);
    if (!engine) {
        qWarning("TestKit: holdIncubation needs an object of a QML engine");
        return false;
    }
    // Holding twice or releasing twice changes nothing and still returns true.
    if (hold == bool(heldEngine_))
        return true;
    if (hold) {
        heldEngine_ = engine;
        engineController_ = engine->incubationController();
        // The base controller never calls incubateFor itself, so asynchronous incubation stops
        // while it is installed.
        stillController_ = std::make_unique<QQmlIncubationController>();
        engine->setIncubationController(stillController_.get());
        return true;
    }
    engine->setIncubationController(engineController_);
    heldEngine_ = nullptr;
    stillController_.reset();
    // The engine's own controller missed what was queued meanwhile and would not look before the next change.
    if (engineController_) {
        // The engine's own controller is driven in 5 ms slices for up to 20 s, until nothing is
        // incubating. processEvents lets the finished objects go on.
        QDeadlineTimer deadline(20000);
        while (engineController_->incubatingObjectCount() > 0 && !deadline.hasExpired()) {
            engineController_->incubateFor(5);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    return true;
}

void TestKit::openUrl(const QUrl& url)
{
    // Stored percent-encoded, so a space in the URL appears as %20.
    openedUrls_.append(url.toString(QUrl::FullyEncoded));
    emit openedUrlsChanged();
}

QString TestKit::mountStalling(const QString& source)
{
    // Assigning replaces any earlier mount, destroying it first.
    stalling_ = std::make_unique<StallingMount>(std::filesystem::path(QFile::encodeName(source).toStdString()));
    stallingWhy_ = stalling_->unavailable();
    // A non-empty reason means no usable mount. The object is dropped and an empty path is
    // returned.
    if (!stallingWhy_.empty()) {
        stalling_.reset();
        return {};
    }
    return QFile::decodeName(QByteArray::fromStdString(stalling_->mountPoint().string()));
}

void TestKit::stallMount()
{
    // Without a mount, stallMount and unstallMount do nothing.
    if (stalling_)
        stalling_->stallAll();
}

void TestKit::unstallMount()
{
    if (stalling_)
        stalling_->unstall();
}

void TestKit::unmountStalling()
{
    stalling_.reset();
}

void TestKit::watchLoopGaps()
{
    // Each call starts a new watcher and drops the previous one's record.
    gaps_ = std::make_unique<LoopGaps>();
}

int TestKit::longestLoopGap() const
{
    // Gives 0 when watchLoopGaps was never called.
    return gaps_ ? int(gaps_->now()) : 0;
}

} // namespace kvr::test
