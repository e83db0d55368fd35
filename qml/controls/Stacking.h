#pragma once

#include <QObject>

class QQuickItem;

namespace kvr::qml {

// Where an item stands among its siblings, for QML, which can only append a child it makes later: hit tests
// such as Item.childAt go by that order, not by z. The module offers one instance as the singleton "Stacking".
class Stacking : public QObject {
    Q_OBJECT

public:
    explicit Stacking(QObject* parent = nullptr);

    // Moves item just before sibling among their parent's children; false when they are not siblings.
    Q_INVOKABLE bool placeBefore(QQuickItem* item, QQuickItem* sibling) const;
};

} // namespace kvr::qml
