import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import QtTest
import Kestrune.MediaPlayer

// The status bar and the playlist panel with the real player behind them: header, empty view, footer, the
// entry menu, the rows and what the pointer does with them.
TestCase {
    id: testCase
    name: "MainPlaylist"
    when: windowShown

    property Component mainComponent: Qt.createComponent("qrc:/qt/qml/Kestrune/MediaPlayer/Main.qml")
    readonly property int boundState: Player.state
    readonly property bool boundHasMedia: Player.hasMedia
    readonly property bool boundOpening: Player.isOpening
    readonly property int boundCount: Player.playlistCount
    readonly property int boundIndex: Player.playlistIndex

    SignalSpy {
        id: stateSpy
        target: Player
        signalName: "stateChanged"
    }

    function init() {
        // A warning from QML (a broken binding, a missing file) is a fault of the window.
        failOnWarning(/^(qrc|file):|\bQML\b/)
        Player.playPlaylist = false
        TestKit.clearOpenedUrls()
    }

    function cleanup() {
        Player.clearPlaylist()
        tryVerify(() => !boundHasMedia && !boundOpening && boundCount === 0, 15000, "the player stops")
        Player.playPlaylist = true
    }

    function createMain() {
        verify(mainComponent.status === Component.Ready, mainComponent.errorString())
        const window = createTemporaryObject(mainComponent, testCase)
        verify(window !== null)
        window.libraryVisible = false
        window.playlistVisible = true
        tryVerify(() => window.visible && window.active !== undefined)
        TestKit.waitForFrame(window.contentItem)
        tryVerify(() => window.contentMade, 20000, "the window's content made")
        return window
    }

    function part(window, name) {
        const object = findChild(window.contentItem, name) || findChild(window, name)
                       || findChild(window.contentItem.parent, name)
        verify(object !== null, name)
        // A window made on first use is reached through its stand-in, which makes it.
        return object.sourceComponent !== undefined && object.get ? object.get() : object
    }

    // A dialog by its id's name: the file dialog itself where the window wraps one.
    function dialog(window, name) {
        const object = part(window, name)
        return findChild(object, "fileDialog") || object
    }

    // Names that need not exist: the list reads no file.
    function names(count) {
        const list = []
        for (let i = 0; i < count; ++i)
            list.push("/media/Kestrune test/Season 1/Episode " + (i + 1) + " - A longer title.mkv")
        return list
    }

    // Fills the list without playing and waits until its rows are laid out.
    function fill(window, entries, current) {
        Player.restorePlaylist(entries, current === undefined ? -1 : current)
        tryCompare(testCase, "boundCount", entries.length)
        const view = part(window, "playlistView")
        tryVerify(() => view.visible && view.count === entries.length && view.itemAtIndex(0) !== null
                  && view.itemAtIndex(0).width > 0, 5000, "the rows")
        TestKit.waitForFrame(window.contentItem)
        return view
    }

    function rowAt(view, index) {
        let row = null
        tryVerify(() => (row = view.itemAtIndex(index)) !== null && row.width > 0, 5000, "row " + index)
        return row
    }

    function rowText(row, name) {
        return findChild(row, name).text
    }

    function playEntry(index) {
        Player.playFromPlaylist(index)
        tryVerify(() => boundIndex === index && boundState === MediaSessionBridge.Playing, 20000, "plays")
    }

    // The bridge only tries the engine's lock, so a request may have to be made again.
    function pauseNow() {
        tryVerify(() => {
            if (Player.state === MediaSessionBridge.Playing)
                Player.pause()
            return boundState === MediaSessionBridge.Paused
        }, 10000, "paused")
    }

    // ---- status bar

    function test_summary_data() {
        return [
            { tag: "nothing", file: "", video: false, fps: 0, text: "No media" },
            { tag: "25", file: "/m/clip.mkv", video: true, fps: 25, text: "clip.mkv   ·   1920×1080   ·   25 fps" },
            { tag: "23.976", file: "/m/clip.mkv", video: true, fps: 23.976023,
              text: "clip.mkv   ·   1920×1080   ·   23.976 fps" },
            { tag: "29.97", file: "/m/clip.mkv", video: true, fps: 29.97,
              text: "clip.mkv   ·   1920×1080   ·   29.970 fps" },
            { tag: "rate unknown", file: "/m/clip.mkv", video: true, fps: 0, text: "clip.mkv   ·   1920×1080" },
            { tag: "audio", file: "/m/song.flac", video: false, fps: 0, text: "song.flac" },
        ]
    }

    function test_summary(data) {
        const window = createMain()
        compare(part(window, "statusBar").summary(data.file, data.video, 1920, 1080, data.fps), data.text)
    }

    function test_statusBarFollowsThePlayer() {
        const window = createMain()
        const summary = part(window, "statusSummary")
        compare(summary.text, "No media")
        compare(summary.textFormat, Text.PlainText)
        compare(part(window, "statusHint").text, "F1: keyboard shortcuts")
        compare(part(window, "statusBar").height, 22)

        Actions.trigger("playlist.add", TestKit.fixture("clip.mp4"))
        tryCompare(summary, "text", "clip.mp4   ·   320×240   ·   25 fps", 20000)
        TestKit.waitForFrame(window.contentItem)
        TestKit.screenshot(window, "MainPlaylistAndStatusBar")
        Player.clearPlaylist()
        tryCompare(summary, "text", "No media", 15000)

        Actions.trigger("playlist.add", TestKit.fixture("tone6.mkv"))
        tryCompare(testCase, "boundState", MediaSessionBridge.Playing, 20000)
        tryCompare(summary, "text", "tone6.mkv")
        Player.clearPlaylist()
        tryCompare(summary, "text", "No media", 15000)

        verify(TestKit.serveFile("/media/clip.mp4", TestKit.fixture("clip.mp4")))
        const url = TestKit.url("/media/clip.mp4")
        Actions.trigger("playlist.add", url)
        tryVerify(() => summary.text.startsWith(url), 20000, "the whole URL")
    }

    // ---- panel frame

    function test_panelPlaceAndFullScreen() {
        const window = createMain()
        const panel = part(window, "playlistPanel")
        const stage = part(window, "stage")
        const status = part(window, "statusBar")
        tryCompare(panel, "width", 320)
        verify(panel.visible)
        tryCompare(stage, "width", window.width - 320)

        window.toggleFullscreen()
        tryCompare(window, "fs", true)
        compare(panel.Layout.preferredWidth, 0)
        verify(!panel.visible)
        tryCompare(stage, "width", window.width)
        compare(status.height, 0)
        verify(!status.visible)
        verify(window.playlistVisible)
        window.toggleFullscreen()
        tryCompare(window, "fs", false)
        tryCompare(panel, "width", 320)
        tryCompare(stage, "width", window.width - 320)
        tryCompare(status, "height", 22)
        verify(status.visible)

        // The header's × closes it, for good.
        mouseClick(part(window, "closePlaylistBtn"))
        compare(window.playlistVisible, false)
        compare(panel.Layout.preferredWidth, 0)
        verify(!panel.visible)
        tryCompare(stage, "width", window.width)
        tryVerify(() => TestKit.settingsValue("ui/playlistVisible") === false, 5000, "kept")
        window.playlistVisible = true
        tryCompare(panel, "width", 320)
    }

    function test_emptyPanelAndClear() {
        const window = createMain()
        const count = part(window, "playlistCount")
        const clear = part(window, "clearBtn")
        const empty = part(window, "playlistEmpty")
        const view = part(window, "playlistView")
        const save = part(window, "footer_save")
        const saveDialog = dialog(window, "savePlaylistDialog")
        compare(part(window, "playlistTitle").text, "PLAYLIST")
        compare(count.text, "(0)")
        verify(!clear.visible)
        verify(empty.visible)
        verify(!view.visible)
        tryVerify(() => empty.height > 0)
        verify(!save.enabled)
        compare(save.opacity, 0.4)
        verify(!saveDialog.visible)
        mouseClick(save)
        wait(200)
        verify(!saveDialog.visible)
        TestKit.screenshot(part(window, "playlistPanel"), "PlaylistPanelEmpty")

        fill(window, names(3))
        compare(count.text, "(3)")
        verify(clear.visible)
        verify(!empty.visible)
        verify(save.enabled)
        compare(save.opacity, 1)
        // The count keeps its place beside the button.
        const countRight = count.mapToItem(null, count.width, 0).x
        mouseClick(clear)
        tryCompare(testCase, "boundCount", 0)
        compare(count.text, "(0)")
        verify(!clear.visible)
        verify(empty.visible)
        verify(!view.visible)
        compare(count.mapToItem(null, count.width, 0).x, countRight)
    }

    function test_footerOpensItsDialogs_data() {
        return [
            { tag: "files", button: "footer_files", dialog: "openDialog", label: "+ Files" },
            { tag: "folder", button: "footer_folder", dialog: "folderDialog", label: "+ Folder" },
            { tag: "save", button: "footer_save", dialog: "savePlaylistDialog", label: "Save…" },
        ]
    }

    function test_footerOpensItsDialogs(data) {
        const window = createMain()
        fill(window, names(2))
        const button = part(window, data.button)
        const fileDialog = dialog(window, data.dialog)
        compare(button.children[0].text, data.label)
        verify(!fileDialog.visible)
        mouseClick(button)
        tryCompare(fileDialog, "visible", true, 5000)
        fileDialog.close()
        tryCompare(fileDialog, "visible", false, 5000)
    }

    // ---- entry menu

    // "name:enabled" for each entry of the menu as it stands for row.
    function menuState(menu, row) {
        menu.row = row
        const lines = []
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i)
            if (item.action)
                lines.push(item.action.text.split("\t")[0] + ":" + (item.enabled ? 1 : 0))
        }
        return lines.join(" ")
    }

    function test_entryMenuEnabled_data() {
        return [
            { tag: "first", entries: 3, row: 0,
              state: "Play:1 Move Up:0 Move Down:1 Show in Folder:1 Convert...:1 Remove:1" },
            { tag: "url", entries: 3, row: 1,
              state: "Play:1 Move Up:1 Move Down:1 Show in Folder:0 Convert...:0 Remove:1" },
            { tag: "last", entries: 3, row: 2,
              state: "Play:1 Move Up:1 Move Down:0 Show in Folder:1 Convert...:1 Remove:1" },
            { tag: "only", entries: 1, row: 0,
              state: "Play:1 Move Up:0 Move Down:0 Show in Folder:1 Convert...:1 Remove:1" },
            { tag: "vanished", entries: 1, row: 4,
              state: "Play:1 Move Up:1 Move Down:0 Show in Folder:0 Convert...:0 Remove:1" },
        ]
    }

    function test_entryMenuEnabled(data) {
        const window = createMain()
        const entries = ["/media/a.mkv", "http://127.0.0.1:9/live/stream.ts", "/media/b.mkv"]
        fill(window, data.entries === 1 ? ["/media/a.mkv"] : entries)
        compare(menuState(part(window, "itemMenu"), data.row), data.state)
    }

    function test_entryMenuActs() {
        const window = createMain()
        const view = fill(window, names(4))
        const menu = part(window, "itemMenu")
        const entries = Array.from(Player.playlist)

        // A right-click selects the entry and opens the menu for it at the pointer.
        const row = rowAt(view, 1)
        mouseClick(row, 60, 20, Qt.RightButton)
        tryCompare(menu, "opened", true)
        compare(menu.row, 1)
        compare(view.currentIndex, 1)
        const at = menu.parent.mapToItem(row, menu.x, menu.y)
        fuzzyCompare(at.x, 60, 2)
        fuzzyCompare(at.y, 20, 2)
        menu.close()
        tryCompare(menu, "visible", false)

        menu.row = 1
        menu.itemAt(2).action.trigger()
        compare(Player.playlist, [entries[0], entries[2], entries[1], entries[3]])
        menu.row = 2
        menu.itemAt(1).action.trigger()
        compare(Player.playlist, entries)

        const convert = part(window, "convertDialog")
        menu.row = 3
        menu.itemAt(5).action.trigger()
        tryCompare(convert, "visible", true)
        compare(convert.sources.join("\n"), entries[3])
        convert.close()
        tryCompare(convert, "visible", false)

        menu.row = 0
        menu.itemAt(6).action.trigger()
        compare(Player.playlist, entries.slice(1))
    }

    // Moved by the entry menu, the entry stays the selected one: Delete then removes that entry.
    function test_menuMoveKeepsTheEntrySelected_data() {
        return [
            { tag: "down", row: 1, entry: "Move Down", to: 2 },
            { tag: "up", row: 2, entry: "Move Up", to: 1 },
            { tag: "up to the top", row: 1, entry: "Move Up", to: 0 },
        ]
    }

    function test_menuMoveKeepsTheEntrySelected(data) {
        const window = createMain()
        const view = fill(window, names(4))
        const menu = part(window, "itemMenu")
        const entries = Array.from(Player.playlist)
        const moved = entries[data.row]

        mouseClick(rowAt(view, data.row), 60, 20, Qt.RightButton)
        tryCompare(menu, "opened", true)
        let item = null
        for (let i = 0; i < menu.count; ++i) {
            if (menu.itemAt(i).action && menu.itemAt(i).action.text === data.entry)
                item = menu.itemAt(i)
        }
        verify(item !== null && item.enabled, data.entry)
        mouseClick(item)
        tryCompare(menu, "visible", false)
        compare(Player.playlist[data.to], moved)
        compare(view.currentIndex, data.to)
        verify(rowAt(view, data.to).isSelected)

        verify(TestKit.keyClick(window, Qt.Key_Delete))
        tryCompare(testCase, "boundCount", entries.length - 1)
        compare(Player.playlist, entries.filter(entry => entry !== moved))
    }

    // Only a folder that exists opens, by a URL that maps back to exactly its path.
    function test_showInFolder_data() {
        return [
            { tag: "odd folder name", folder: "A #1 100%", make: "mkdir -p '%1' && touch '%1/x.mkv'", opens: true },
            { tag: "through a file", folder: "run.sh", make: "printf '#!/bin/sh\\n' > '%1' && chmod +x '%1'",
              opens: false },
            { tag: "missing folder", folder: "gone", make: "test ! -e '%1'", opens: false },
        ]
    }

    function test_showInFolder(data) {
        const window = createMain()
        const folder = TestKit.scratchDir + "/" + data.folder
        compare(TestKit.run(data.make.arg(folder)), 0)
        fill(window, [folder + "/x.mkv"])
        const menu = part(window, "itemMenu")
        menu.row = 0
        verify(menu.itemAt(4).enabled)
        menu.itemAt(4).action.trigger()
        wait(100)
        if (!data.opens) {
            compare(TestKit.openedUrls.length, 0)
            return
        }
        tryCompare(TestKit.openedUrls, "length", 1)
        const url = TestKit.openedUrls[0]
        verify(url.startsWith("file:///"), url)
        compare(FileUrls.localPath(url), folder)
    }

    // ---- selection

    function test_selectionIsTheUsers() {
        const window = createMain()
        const view = part(window, "playlistView")
        Actions.trigger("playlist.add", TestKit.fixture("clip.mp4"))
        tryCompare(testCase, "boundState", MediaSessionBridge.Playing, 20000)
        Actions.trigger("playlist.add", TestKit.fixture("tone6.mkv"))
        Actions.trigger("playlist.add", TestKit.fixture("cover.mp3"))
        tryCompare(testCase, "boundCount", 3)
        rowAt(view, 2)
        compare(view.currentIndex, -1)
        // With nothing selected, the convert command takes the file playing.
        window.openConvert()
        const convert = part(window, "convertDialog")
        tryCompare(convert, "visible", true)
        compare(convert.sources.join("\n"), TestKit.fixture("clip.mp4"))

        // A click selects; the convert command then takes the selected entry.
        mouseClick(rowAt(view, 2), 80, 22)
        compare(view.currentIndex, 2)
        window.openConvert()
        compare(convert.sources.join("\n"), TestKit.fixture("cover.mp3"))
        convert.close()

        // The selected row removed: nothing is selected, nothing else gets removed by Delete.
        Player.removeFromPlaylist(2)
        tryCompare(testCase, "boundCount", 2)
        rowAt(view, 1)
        compare(view.currentIndex, -1)
    }

    // ---- rows

    function test_rowsNumberAndMark() {
        const window = createMain()
        const view = fill(window, names(100), 4)
        const row0 = rowAt(view, 0)
        compare(rowText(row0, "rowNumber"), "01")
        compare(rowText(rowAt(view, 8), "rowNumber"), "09")
        compare(rowText(rowAt(view, 9), "rowNumber"), "10")
        compare(rowText(row0, "rowTitle"), "Episode 1 - A longer title.mkv")
        compare(rowText(row0, "rowPath"), names(1)[0])
        compare(findChild(row0, "rowTitle").textFormat, Text.PlainText)
        compare(findChild(row0, "rowPath").textFormat, Text.PlainText)
        verify(findChild(rowAt(view, 4), "currentEdge").visible)
        verify(!findChild(row0, "currentEdge").visible)
        compare(row0.height, 44)
        compare(row0.width, view.width)
        view.positionViewAtEnd()
        compare(rowText(rowAt(view, 99), "rowNumber"), "100")
    }

    // Rows show an address as the title bar does: its password never on screen, while the entry itself
    // keeps it for opening.
    function test_rowsHidePasswords() {
        const window = createMain()
        const entries = ["http://user:secret@127.0.0.1:1/clip.mp4", "rtsp://cam:pw@127.0.0.1:1/live"]
        const view = fill(window, entries)
        const shown = ["http://***@127.0.0.1:1/clip.mp4", "rtsp://***@127.0.0.1:1/live"]
        for (let i = 0; i < entries.length; ++i) {
            const row = rowAt(view, i)
            compare(rowText(row, "rowTitle"), shown[i])
            compare(rowText(row, "rowPath"), shown[i])
        }
        compare(Player.playlist[0], entries[0])
    }

    function test_doubleClickPlays() {
        const window = createMain()
        const view = fill(window, [TestKit.fixture("tone6.mkv"), TestKit.fixture("clip.mp4")])
        mouseDoubleClickSequence(rowAt(view, 1), 80, 22)
        tryVerify(() => boundIndex === 1 && boundState === MediaSessionBridge.Playing, 20000)
        compare(view.currentIndex, 1)
        // The current entry again: opened anew.
        stateSpy.clear()
        mouseDoubleClickSequence(rowAt(view, 1), 80, 22)
        tryVerify(() => stateSpy.count > 0 && boundIndex === 1 && boundState === MediaSessionBridge.Playing, 20000)
    }

    function test_removeButton() {
        const window = createMain()
        const view = fill(window, [TestKit.fixture("tone6.mkv"), TestKit.fixture("clip.mp4"),
                                   TestKit.fixture("cover.mp3")])
        playEntry(0)
        // The button shows under the pointer only.
        const row1 = rowAt(view, 1)
        const remove1 = findChild(row1, "removeBtn")
        verify(!remove1.visible)
        mouseMove(row1, 80, 22)
        tryCompare(remove1, "visible", true)
        TestKit.screenshot(part(window, "playlistPanel"), "PlaylistRowHovered")
        mouseClick(remove1)
        tryCompare(testCase, "boundCount", 2)
        compare(view.currentIndex, -1)
        compare(Player.playlist, [TestKit.fixture("tone6.mkv"), TestKit.fixture("cover.mp3")])
        compare(boundIndex, 0)

        // × on the playing entry plays the one after it.
        const row0 = rowAt(view, 0)
        mouseMove(row0, 80, 22)
        const remove0 = findChild(row0, "removeBtn")
        tryCompare(remove0, "visible", true)
        mouseClick(remove0)
        tryCompare(testCase, "boundCount", 1)
        tryVerify(() => boundIndex === 0 && boundState === MediaSessionBridge.Playing
                  && Player.currentFile === TestKit.fixture("cover.mp3"), 20000)
        compare(view.currentIndex, -1)
    }

    // Advancing by itself to an entry below the visible rows scrolls just far enough to show it whole.
    function test_followsTheCurrentEntry() {
        const window = createMain()
        const entries = names(40)
        const view = fill(window, entries)
        const visibleRows = Math.floor(view.height / 44)
        verify(visibleRows >= 3 && visibleRows < 39, "rows on screen: " + visibleRows)
        // The last row shown whole plays and ends; the next lies below the visible ones.
        const last = visibleRows - 1
        entries[last] = TestKit.fixture("click.flac")
        entries[last + 1] = TestKit.fixture("tone6.mkv")
        Player.restorePlaylist(entries, -1)
        rowAt(view, 0)
        compare(view.contentY, 0)
        Player.playPlaylist = true
        playEntry(last)
        compare(view.contentY, 0)
        tryVerify(() => boundIndex === last + 1, 20000, "advances")
        tryCompare(view, "contentY", (last + 2) * 44 - view.height)
    }

    // ---- drag to reorder

    // Presses on row from at its middle, moves by dy in steps of at most 10 px, and releases there.
    function dragRow(view, from, dy, release) {
        const row = rowAt(view, from)
        const x = 80
        mousePress(row, x, 22)
        const steps = Math.max(1, Math.ceil(Math.abs(dy) / 10))
        for (let i = 1; i <= steps; ++i)
            mouseMove(row, x, 22 + dy * i / steps, -1, Qt.LeftButton)
        if (release !== false)
            mouseRelease(row, x, 22 + dy, Qt.LeftButton)
        return row
    }

    function test_dragThreshold() {
        const window = createMain()
        const view = fill(window, names(6))
        const row = rowAt(view, 2)
        mousePress(row, 80, 10)
        mouseMove(row, 84, 14, -1, Qt.LeftButton)
        mouseMove(row, 120, 18, -1, Qt.LeftButton)
        compare(view.dragFrom, -1)
        compare(view.dragTo, -1)
        mouseMove(row, 120, 19, -1, Qt.LeftButton)
        compare(view.dragFrom, 2)
        compare(view.dragTo, 2)
        verify(part(window, "dropIndicator").visible)
        mouseRelease(row, 120, 19, Qt.LeftButton)
        compare(view.dragFrom, -1)
        verify(!part(window, "dropIndicator").visible)
        // Back on its own row: nothing moves, nothing gets selected.
        compare(Player.playlist, names(6))
        compare(view.currentIndex, -1)
    }

    function test_dragMovesTheEntry() {
        const window = createMain()
        const entries = names(12)
        entries[2] = TestKit.fixture("tone6.mkv")
        const view = fill(window, entries)
        playEntry(2)
        pauseNow()
        mouseClick(rowAt(view, 7), 80, 22)
        compare(view.currentIndex, 7)

        // Under way: the line lies below row 5.
        dragRow(view, 2, 3 * 44, false)
        compare(view.dragFrom, 2)
        compare(view.dragTo, 5)
        const line = part(window, "dropIndicator")
        verify(line.visible)
        compare(line.y, 6 * 44 - 1)
        mouseMove(rowAt(view, 5), 120, 22)
        TestKit.waitForFrame(window.contentItem)
        TestKit.screenshot(part(window, "playlistPanel"), "PlaylistDragUnderWay")
        mouseRelease(view.itemAtIndex(5) || view, 120, 22, Qt.LeftButton)

        const expected = names(12)
        expected.splice(2, 1)
        expected.splice(5, 0, TestKit.fixture("tone6.mkv"))
        compare(Player.playlist, expected)
        compare(view.currentIndex, 5)
        compare(boundIndex, 5)
        const moved = rowAt(view, 5)
        compare(rowText(moved, "rowNumber"), "06")
        compare(rowText(moved, "rowTitle"), "tone6.mkv")
        verify(findChild(moved, "currentEdge").visible)
        compare(boundState, MediaSessionBridge.Paused)
        TestKit.waitForFrame(window.contentItem)
        TestKit.screenshot(part(window, "playlistPanel"), "PlaylistTwelveEntries")
    }

    function test_dragPastTheEnds_data() {
        return [
            { tag: "below the end", from: 1, dy: 10 * 44, to: 5 },
            { tag: "above the top", from: 3, dy: -6 * 44, to: 0 },
        ]
    }

    function test_dragPastTheEnds(data) {
        const window = createMain()
        const view = fill(window, names(6))
        dragRow(view, data.from, data.dy)
        const expected = names(6)
        const entry = expected.splice(data.from, 1)[0]
        expected.splice(data.to, 0, entry)
        compare(Player.playlist, expected)
        compare(view.currentIndex, data.to)
        compare(view.dragFrom, -1)
        compare(view.dragTo, -1)
    }

    // Each move near the bottom edge scrolls by 8, and never past the end.
    function test_dragScrollsNearTheBottom() {
        const window = createMain()
        const view = fill(window, names(30))
        const end = view.contentHeight - view.height
        verify(end > 40, "the list overflows")
        // Press on the last whole row, then move the pointer into the bottom 20 px of the list.
        const rowIndex = Math.floor(view.height / 44) - 1
        const row = rowAt(view, rowIndex)
        const start = row.mapToItem(view, 80, 22)
        mousePress(view, start.x, start.y)
        mouseMove(view, start.x, start.y + 5, -1, Qt.LeftButton)
        const edgeY = view.height - 10
        mouseMove(view, start.x, edgeY, -1, Qt.LeftButton)
        verify(view.dragFrom === rowIndex)
        let expected = 8
        compare(view.contentY, expected)
        const moves = Math.ceil(end / 8) + 3
        for (let i = 0; i < moves; ++i) {
            mouseMove(view, start.x + (i % 2), edgeY, -1, Qt.LeftButton)
            expected = Math.min(end, expected + 8)
            compare(view.contentY, expected)
        }
        compare(view.contentY, end)
        compare(view.dragTo, 29)
        mouseRelease(view, start.x, edgeY, Qt.LeftButton)
        compare(Player.playlist[29], names(30)[rowIndex])
    }
}
