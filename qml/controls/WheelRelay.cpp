#include "qml/controls/WheelRelay.h"

#include <QCoreApplication>
#include <QWheelEvent>

namespace kvr::qml {

WheelRelay::WheelRelay(QObject* parent)
    : QObject(parent)
{
}

WheelRelay::~WheelRelay()
{
    follow(nullptr);
}

void WheelRelay::setTarget(QQuickItem* item)
{
    if (item == target_)
        return;
    QObject::disconnect(windowChange_);
    target_ = item;
    if (item)
        windowChange_ = connect(item, &QQuickItem::windowChanged, this, &WheelRelay::follow);
    follow(item ? item->window() : nullptr);
    emit targetChanged();
}

void WheelRelay::follow(QQuickWindow* window)
{
    if (window == window_)
        return;
    if (window_)
        window_->removeEventFilter(this);
    window_ = window;
    // The filter installed last runs first: ahead of the overlay's, which the window made when it loaded.
    if (window)
        window->installEventFilter(this);
}

bool WheelRelay::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel || watched != window_ || !target_ || !target_->isVisible()
        || !target_->isEnabled())
        return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPointF local = target_->mapFromScene(wheel->position());
    if (!target_->contains(local))
        return false;
    QWheelEvent relayed(local, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
        wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
    relayed.setTimestamp(wheel->timestamp());
    QCoreApplication::sendEvent(target_, &relayed);
    // Over the list, the turn is the list's whether it moved it or not: nothing beneath scrolls instead.
    event->accept();
    return true;
}

} // namespace kvr::qml
