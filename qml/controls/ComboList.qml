import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Kestrune.MediaPlayer

// The drop-down list of the player's combo boxes: the Basic style's own, with a scroll bar that shows
// whenever the window cuts the list, and wheel turns that reach the list inside a modal dialog too.
T.Popup {
    id: popup

    // The combo box whose list this is.
    required property T.ComboBox combo
    readonly property bool cut: list.contentHeight > list.height + 0.5

    y: combo.height
    width: combo.width
    height: Math.min(contentItem.implicitHeight, combo.Window.height - topMargin - bottomMargin)
    topMargin: 6
    bottomMargin: 6
    palette: combo.palette

    contentItem: ListView {
        id: list
        objectName: "comboList"
        clip: true
        implicitHeight: contentHeight
        model: popup.combo.delegateModel
        currentIndex: popup.combo.highlightedIndex
        highlightMoveDuration: 0

        Rectangle {
            z: 10
            width: parent.width
            height: parent.height
            color: "transparent"
            border.color: popup.combo.palette.mid
        }

        // Always drawn while the list is cut: the style's own bar shows only while it moves, in the colour of
        // the highlighted entry it then vanishes on.
        ScrollBar.vertical: ScrollBar {
            id: bar
            objectName: "comboScrollBar"
            z: 11
            policy: popup.cut ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            contentItem: Rectangle {
                implicitWidth: 6
                implicitHeight: 6
                radius: 3
                color: bar.pressed || bar.hovered ? "#c9ccd1" : "#8a8f98"
            }
        }

        WheelRelay {
            target: list
        }
    }

    background: Rectangle {
        color: popup.combo.palette.window
    }
}
