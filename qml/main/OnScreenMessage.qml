import QtQuick

// The window's one transient message: fades in at once, stays until 1.8 s after the last show, fades out.
// One line, cut in the middle when too wide; an alert wraps instead, over three lines at most.
// Messages quote file names, tags and receivers' words, so they are plain text.
Rectangle {
    id: osd

    // The stage's width: the box leaves 20 px free on each side of it.
    property real stageWidth: 0
    // An alert is up: what the player announces by itself meanwhile waits for its time to pass.
    property bool holding: false
    // The newest announcement that waits.
    property string waiting: ""

    // What the user's own action answers: shown at once, in place of whatever shows.
    function show(text) {
        osdText.text = text
        holding = false
        waiting = ""
        opacity = 1
        osdTimer.restart()
    }

    // Something that went wrong: shown at once, and for its whole time whatever the player announces meanwhile.
    function alert(text) {
        show(text)
        holding = true
    }

    // What the player says by itself: shown at once, or after an alert that is up.
    function announce(text) {
        if (holding)
            waiting = text
        else
            show(text)
    }

    width: Math.min(osdText.implicitWidth + 28, stageWidth - 40)
    height: osdText.implicitHeight + 14
    color: "#c0000000"
    border.color: "#1affffff"
    border.width: 1
    radius: 4
    opacity: 0
    visible: opacity > 0

    Behavior on opacity {
        NumberAnimation { duration: 180 }
    }

    Text {
        id: osdText
        objectName: "osdText"
        anchors.centerIn: parent
        width: osd.width - 28
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        color: "#e8eaed"
        font.family: "Segoe UI"
        font.pixelSize: 14
        // Something that went wrong is read whole ("… did not stop: …"): it wraps, where any other message keeps
        // to one line and loses its middle.
        wrapMode: osd.holding ? Text.Wrap : Text.NoWrap
        maximumLineCount: osd.holding ? 3 : 1
        elide: osd.holding ? Text.ElideRight : Text.ElideMiddle
    }

    Timer {
        id: osdTimer
        objectName: "osdTimer"
        interval: 1800
        onTriggered: {
            if (osd.waiting !== "") {
                osd.show(osd.waiting)
                return
            }
            osd.holding = false
            osd.opacity = 0
        }
    }

    // The player's own announcements ("Speed 1.5×", "End of playlist", "Resumed at 0:42", ...).
    Connections {
        target: typeof Player !== "undefined" ? Player : null
        function onOsd(text) { osd.announce(text) }
    }
}
