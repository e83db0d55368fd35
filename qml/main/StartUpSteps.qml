import QtQuick
import QtQuick.Window
import Kestrune.MediaPlayer

// A start in steps. The window's first frame is its bare colour: that frame holds this thread until it is on screen,
// and so draws nothing that costs. The next frames draw the stage alone; the rest follows one step per frame once
// the stage shows what it is to show (the first picture of a video being opened, or whatever stands there when
// nothing is opening), or a second after the first frame at the latest: first the plain places of the bars and the
// side panels with the texts of the menu bar, the status bar and the stage's overlays, then the transport bar,
// then the parts made later (the menus' entries, the sidebar, the playlist panel, the library browser). Each step
// brings the renderer a few new kinds of drawing, whose shaders a software renderer compiles in that frame; all
// at once they would hold the first picture and, with it, this thread, which waits for a frame it hands over
// while the one before is still being drawn.
Item {
    id: steps
    objectName: "startUpSteps"

    // The main window: its frames, its stage and makeContent().
    required property var host
    // Keeps the window where it is (tests: what it does before it shows everything).
    property bool held: false

    // 0 nothing, 1 the stage, 2 with the places of the rest and the texts, 3 with the transport bar, 4 everything,
    // its parts being made.
    property int shown: 0
    // The window has put a frame on screen since the last step (or nothing has been drawn for a while).
    property bool swapped: false
    property bool framed: false
    property bool settleBoundPassed: false

    readonly property bool done: shown >= 4

    // Whether the stage shows what the start is for: nothing is opening, and a video has its first picture up.
    function stageSettled() {
        if (!host.hasPlayer)
            return true
        if (Player.isOpening)
            return false
        return !(Player.hasMedia && Player.hasVideo && !Player.casting && !host.stageShowsPicture())
    }

    function next() {
        if (done || !swapped || held)
            return
        if (shown === 1 && !settleBoundPassed && !stageSettled())
            return
        swapped = false
        shown += 1
        if (done)
            host.makeContent()
    }

    // Everything at once: for a window that is not drawn.
    function finish() {
        if (done || held)
            return
        shown = 4
        host.makeContent()
    }

    // The swap is signalled on the render thread; this connection hears it on this one.
    Connections {
        target: steps.host
        enabled: !steps.done
        function onFrameSwapped() {
            // Heard once the frame is on screen: the next one may hold more.
            steps.framed = true
            steps.swapped = true
            idle.restart()
            steps.next()
        }
    }

    // A tenth of a second without a frame: nothing is being drawn that a step could wait for.
    Timer {
        id: idle
        interval: 100
        onTriggered: {
            steps.swapped = true
            steps.next()
            if (!steps.done)
                restart()
        }
    }

    Timer {
        interval: 1000
        running: steps.framed && !steps.done
        onTriggered: {
            steps.settleBoundPassed = true
            steps.next()
        }
    }

    // A window that is never drawn (started minimised) still gets its parts; a shown one waits for its frames,
    // which a loaded machine may take seconds to draw.
    Timer {
        interval: 3000
        running: !steps.done
        repeat: true
        onTriggered: {
            const visibility = steps.host.visibility
            if (visibility === Window.Minimized || visibility === Window.Hidden)
                steps.finish()
        }
    }
}
