/*
 * Reorders one item just ahead of a sibling within their shared parent's child list.
 */
#include "qml/controls/Stacking.h"

#include <QQuickItem>

namespace kvr::qml {

Stacking::Stacking(QObject* parent)
    : QObject(parent)
{
}

bool Stacking::placeBefore(QQuickItem* item, QQuickItem* sibling) const
{
    // An item cannot stand before itself, and an item with no parent has no list to move in.
    if (!item || !sibling || item == sibling || !item->parentItem() || item->parentItem() != sibling->parentItem())
        return false;
    item->stackBefore(sibling);
    return true;
}

} // namespace kvr::qml
