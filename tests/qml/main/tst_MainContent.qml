import QtQuick
import QtQuick.Window
import QtTest
import Kestrune.MediaPlayer

// The main window's first frame holds the stage and the bars; the library sidebar, the playlist panel and the
// library browser arrive a few frames later. What the user asks of them before then must still happen. The
// engine's incubation is held where a case needs the parts not to arrive on their own.
TestCase {
    id: testCase
    name: "MainContent"
    when: windowShown

    property Component mainComponent: Qt.createComponent("qrc:/qt/qml/Kestrune/MediaPlayer/Main.qml")
    readonly property bool boundHasMedia: Player.hasMedia
    readonly property bool boundOpening: Player.isOpening
    readonly property int boundCount: Player.playlistCount

    function init() {
        failOnWarning(/^(qrc|file):|\bQML\b/)
    }

    function cleanup() {
        TestKit.holdIncubation(testCase, false)
        TestKit.leaveDrag()
        Player.clearPlaylist()
        tryVerify(() => !boundHasMedia && !boundOpening && boundCount === 0, 15000, "the player stops")
    }

    // Made, with both side panels shown, without waiting for anything.
    function makeWindow() {
        verify(mainComponent.status === Component.Ready, mainComponent.errorString())
        const window = createTemporaryObject(mainComponent, testCase)
        verify(window !== null)
        window.libraryVisible = true
        window.playlistVisible = true
        return window
    }

    function named(window, name) {
        return findChild(window.contentItem, name)
    }

    function childrenOf(item) {
        const out = []
        for (let i = 0; i < item.children.length; ++i)
            out.push(item.children[i])
        return out
    }

    function colourAt(window, x, y) {
        return grabImage(window.contentItem).pixel(x, y)
    }

    function test_partsArriveInTheirPlaces() {
        TestKit.holdIncubation(testCase, true)
        const window = makeWindow()
        verify(!window.contentMade)
        for (const name of ["librarySidebar", "playlistPanel", "libraryView"])
            compare(named(window, name), null, name)

        // The frames after the first picture keep the parts' places in their colours.
        const stage = named(window, "stage")
        TestKit.waitForFrame(window.contentItem)
        tryVerify(() => window.partsShown >= 2, 5000, "the places shown")
        TestKit.waitForFrame(window.contentItem)
        verify(!window.contentMade)
        tryVerify(() => stage.mapToItem(null, 0, 0).x === 220 && stage.width === window.width - 540, 5000,
                  "the stage between the two places")
        const sidebarSpot = Qt.point(110, window.contentItem.height * 0.6)
        const panelSpot = Qt.point(window.width - 160, window.contentItem.height * 0.25)
        const sidebarColour = colourAt(window, sidebarSpot.x, sidebarSpot.y)
        const panelColour = colourAt(window, panelSpot.x, panelSpot.y)
        verify(Qt.colorEqual(sidebarColour, "#121419"), sidebarColour)
        verify(Qt.colorEqual(panelColour, "#16181d"), panelColour)

        TestKit.holdIncubation(testCase, false)
        tryVerify(() => window.contentMade, 20000, "the window's content made")
        const sidebar = named(window, "librarySidebar")
        const panel = named(window, "playlistPanel")
        verify(sidebar.visible)
        verify(panel.visible)
        compare(window.sidebar, sidebar)
        compare(window.playlistPanel, panel)
        compare(sidebar.width, 220)
        compare(panel.width, 320)
        // Nothing moved, nothing changed colour where the parts have nothing of their own.
        compare(stage.mapToItem(null, 0, 0).x, 220)
        compare(stage.width, window.width - 540)
        TestKit.waitForFrame(window.contentItem)
        verify(Qt.colorEqual(colourAt(window, sidebarSpot.x, sidebarSpot.y), sidebarColour))
        verify(Qt.colorEqual(colourAt(window, panelSpot.x, panelSpot.y), panelColour))

        // The browser lies over the casting screen and under the message, by z and in hit tests.
        const view = named(window, "libraryView")
        const casting = named(window, "castingScreen")
        const osd = named(window, "osd")
        compare(view.parent, stage)
        verify(!view.visible)
        verify(casting.z < view.z && view.z < osd.z)
        const children = childrenOf(stage)
        verify(children.indexOf(casting) < children.indexOf(view), "after the casting screen")
        verify(children.indexOf(view) < children.indexOf(osd), "before the message")
    }

    // A start draws the bare window first (that frame holds the window's thread until it is on screen), then the
    // stage and the places, then the rest; the parts take what the user does all along: a key, a click on a
    // menu's title, a drop.
    function test_startDrawsTheStageFirstAndTakesInputAllAlong() {
        const window = makeWindow()
        const steps = named(window, "startUpSteps")
        steps.held = true
        TestKit.waitForFrame(window.contentItem)
        compare(window.partsShown, 0)
        const bare = "#0a0b0d"
        const spots = [Qt.point(110, window.contentItem.height * 0.6), Qt.point(window.width - 160, 100),
                       Qt.point(window.width / 2, window.contentItem.height - 50),
                       Qt.point(window.width / 2, window.contentItem.height - 8)]
        for (const spot of spots) {
            const colour = colourAt(window, spot.x, spot.y)
            verify(Qt.colorEqual(colour, bare), spot + " " + colour)
        }

        verify(TestKit.keyClick(window, Qt.Key_L, Qt.ControlModifier))
        tryCompare(window, "playlistVisible", false)
        verify(TestKit.keyClick(window, Qt.Key_L, Qt.ControlModifier))
        tryCompare(window, "playlistVisible", true)
        // A dialog made the first time it is asked for opens whole.
        verify(TestKit.keyClick(window, Qt.Key_F1))
        tryVerify(() => findChild(window, "shortcutsDialog") !== null && findChild(window, "shortcutsDialog").opened,
                  5000, "the shortcuts opened")
        verify(findChild(window, "shortcutsDialog").contentItem.visible)
        verify(TestKit.keyClick(window, Qt.Key_Escape))
        tryVerify(() => !findChild(window, "shortcutsDialog").visible, 5000)

        const bar = window.menuBar
        let index = 0
        while (bar.menuAt(index).title.replace(/&/g, "") !== "Playback")
            ++index
        const title = bar.itemAt(index)
        mouseMove(title)
        mouseClick(title)
        const menu = bar.menuAt(index)
        tryCompare(menu, "opened", true, 5000)
        verify(menu.count > 0, "opened with its entries")
        verify(TestKit.keyClick(window, Qt.Key_Escape))
        tryCompare(menu, "visible", false, 5000)

        const file = "file://" + TestKit.fixture("clip.mp4")
        verify(TestKit.enterDrag(window.contentItem, window.width / 2, window.contentItem.height / 3, [file], ""))
        verify(TestKit.dropDrag())
        tryCompare(testCase, "boundCount", 1, 10000)
        compare(window.partsShown, 0)

        // Let go, the window shows everything and makes its parts, the stage first.
        steps.held = false
        tryVerify(() => window.partsShown >= 1, 10000)
        tryCompare(window, "partsShown", 4, 10000)
        tryVerify(() => window.contentMade && bar.menusMade, 20000, "the parts made")
        TestKit.waitForFrame(window.contentItem)
        verify(Qt.colorEqual(colourAt(window, spots[0].x, spots[0].y), "#121419"), "the sidebar's place or the sidebar")
        verify(!Qt.colorEqual(colourAt(window, spots[2].x, spots[2].y), bare), "the transport bar drawn")
    }

    // Asked for by the user before it arrived, a part is made at once, once.
    function test_askedForBeforeItArrives_data() {
        return [
            { tag: "library browser by Ctrl+Shift+L", key: Qt.Key_L, modifiers: Qt.ControlModifier | Qt.ShiftModifier,
                shown: w => w.showLibrary && named(w, "libraryView").visible
                            && named(w, "librarySidebar").currentKey === "tracks" },
            { tag: "library search by Ctrl+F", key: Qt.Key_F, modifiers: Qt.ControlModifier,
                shown: w => named(w, "librarySidebar").searchFocused },
            { tag: "a drop on the playlist's place", key: 0, modifiers: 0,
                shown: w => boundCount === 1 && Player.playlist[0] === TestKit.fixture("clip.mp4") },
        ]
    }

    function test_askedForBeforeItArrives(data) {
        TestKit.holdIncubation(testCase, true)
        const window = makeWindow()
        TestKit.waitForFrame(window.contentItem)
        verify(!window.contentMade)
        if (data.key !== 0) {
            verify(TestKit.keyClick(window, data.key, data.modifiers))
        } else {
            const file = "file://" + TestKit.fixture("clip.mp4")
            verify(TestKit.enterDrag(window.contentItem, window.width - 160, window.contentItem.height / 2, [file], ""))
            verify(TestKit.dropDrag())
        }
        tryVerify(() => data.shown(window), 10000, "done before the part arrived")

        TestKit.holdIncubation(testCase, false)
        tryVerify(() => window.contentMade, 20000, "the window's content made")
        verify(data.shown(window))
        for (const name of ["librarySidebar", "playlistPanel", "libraryView"]) {
            const made = named(window, name)
            compare(childrenOf(made.parent).filter(c => c.objectName === name).length, 1, name)
        }
    }

    // A drag that enters the playlist's place before the panel is made and is dropped after adds its files once,
    // whether or not the pointer moved over the new panel in between.
    function test_dragEnteredBeforeThePanelDroppedAfter_data() {
        return [ { tag: "dropped where it entered", steps: 0 }, { tag: "moved over the panel", steps: 3 } ]
    }

    function test_dragEnteredBeforeThePanelDroppedAfter(data) {
        TestKit.holdIncubation(testCase, true)
        const window = makeWindow()
        TestKit.waitForFrame(window.contentItem)
        verify(!window.contentMade)
        const file = "file://" + TestKit.fixture("clip.mp4")
        verify(TestKit.enterDrag(window.contentItem, window.width - 160, window.contentItem.height / 2, [file], ""))
        verify(TestKit.moveDrag(0, 0))
        TestKit.holdIncubation(testCase, false)
        tryVerify(() => window.contentMade, 20000, "the window's content made")
        TestKit.waitForFrame(window.contentItem)
        for (let i = 0; i < data.steps; ++i)
            verify(TestKit.moveDrag(4, 2), "the panel takes the drag")
        verify(TestKit.dropDrag(), "the drop taken")
        tryCompare(testCase, "boundCount", 1, 10000)
        compare(Player.playlist[0], TestKit.fixture("clip.mp4"))
        // Nothing else arrives later.
        TestKit.waitForFrame(window.contentItem)
        compare(boundCount, 1)
    }

    // A window closed while its parts are being made leaves nothing behind: no error when the engine drops the
    // unfinished parts, and the next window is made whole.
    function test_closedWhileBeingMade() {
        TestKit.holdIncubation(testCase, true)
        let window = makeWindow()
        TestKit.waitForFrame(window.contentItem)
        verify(!window.contentMade)
        window.destroy()
        tryVerify(() => window === null || window.contentItem === undefined, 5000, "the window gone")
        TestKit.holdIncubation(testCase, false)
        window = makeWindow()
        tryVerify(() => window.contentMade, 20000, "the next window's content made")
    }
}
