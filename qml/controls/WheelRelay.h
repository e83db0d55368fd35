#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace kvr::qml {

// Hands every wheel turn over its target item straight to that item. Qt 6.4's overlay swallows wheel events
// aimed at a popup that opens above a modal dialog (a combo box's list inside Preferences), so a list cut by
// the window edge could not be scrolled with the wheel. The filter sits on the target's window, ahead of the
// overlay's, and only while the target shows.
class WheelRelay : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)

public:
    explicit WheelRelay(QObject* parent = nullptr);
    ~WheelRelay() override;

    QQuickItem* target() const { return target_; }
    void setTarget(QQuickItem* item);

signals:
    void targetChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(QQuickWindow* window);

    QPointer<QQuickItem> target_;
    QPointer<QQuickWindow> window_;
    QMetaObject::Connection windowChange_;
};

} // namespace kvr::qml
