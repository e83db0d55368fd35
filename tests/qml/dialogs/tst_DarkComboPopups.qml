import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestrune.MediaPlayer

// The drop-down lists of the dark windows, opened with the pointer and walked with the keys, read as they
// are drawn: the highlighted entry must stand out from its bar, every other entry from the list, and names
// from data show as written.
TestCase {
    id: testCase
    name: "DarkComboPopups"
    when: windowShown
    width: 480
    height: 360

    Component {
        id: effectsComponent
        EffectsDialog {}
    }
    Component {
        id: convertComponent
        ConvertDialog {}
    }
    Component {
        id: queueComponent
        QueueWindow {}
    }
    Component {
        id: castComponent
        CastWindow {}
    }
    // A list far longer than the window, in a modal dialog as Preferences has it.
    Component {
        id: longListComponent
        DarkDialog {
            title: "Long list"
            width: 320
            DarkCombo {
                objectName: "longCombo"
                width: 200
                model: Array.from({ length: 60 }, (_, i) => "Entry " + (i + 1))
            }
        }
    }

    property var win: null

    function initTestCase() {
        verify(Player.open(TestKit.fixture("clip.mp4")))
        tryVerify(() => {
            if (Player.state === MediaSessionBridge.Prepared || Player.state === MediaSessionBridge.Playing)
                Player.pause()
            return Player.state === MediaSessionBridge.Paused
        }, 20000, "paused")
    }

    function cleanupTestCase() {
        Player.stop()
        Player.clearPlaylist()
    }

    function cleanup() {
        if (win) {
            win.hide()
            win.destroy()
            win = null
        }
        wait(0)
    }

    // Relative luminance and contrast ratio as the accessibility guidelines define them.
    function luminance(c) {
        const channel = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }

    function contrast(a, b) {
        const la = luminance(a)
        const lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }

    function openWindow(kind) {
        if (kind === "effects") {
            win = effectsComponent.createObject(testCase)
            win.openDialog()
            tryCompare(win, "visible", true)
            mouseClick(findChild(win.contentItem, "tabBar").itemAt(1))
        } else if (kind === "convert") {
            win = convertComponent.createObject(testCase)
            win.openWith([TestKit.fixture("clip.mp4")])
            // The lists come from the encoder probe, which answers on a worker.
            tryVerify(() => Converter.capabilities.containers !== undefined, 120000, "the encoder lists arrive")
        } else if (kind === "queue") {
            win = queueComponent.createObject(testCase)
            win.openWindow()
        } else {
            win = castComponent.createObject(testCase)
            win.openWindow()
        }
        tryCompare(win, "visible", true)
        TestKit.waitForFrame(win.contentItem)
    }

    function test_highlightedEntryReads_data() {
        return [
            { tag: "effects", window: "effects", combo: "lookCombo", entry: "Black & White" },
            { tag: "convert", window: "convert", combo: "containerCombo" },
            { tag: "queue", window: "queue", combo: "concurrencyCombo" },
            { tag: "cast", window: "cast", combo: "subtitleBox" }
        ]
    }

    function test_highlightedEntryReads(data) {
        openWindow(data.window)
        const combo = findChild(win.contentItem, data.combo)
        verify(combo !== null, data.combo)
        tryVerify(() => combo.visible && combo.enabled && combo.width > 0, 5000, "the combo shows")
        mouseClick(combo)
        tryCompare(combo.popup, "opened", true, 5000)
        const start = combo.highlightedIndex
        verify(TestKit.keyClick(combo, Qt.Key_Down))
        tryVerify(() => combo.highlightedIndex !== start && combo.highlightedIndex >= 0, 5000, "highlight moved")
        TestKit.waitForFrame(win.contentItem)
        TestKit.screenshot(win, "DarkComboPopup-" + data.tag)

        const list = combo.popup.contentItem
        const listBack = combo.popup.background.color
        for (let i = 0; i < combo.count; ++i) {
            const entry = list.itemAtIndex(i)
            if (!entry)
                continue
            const text = findChild(entry, "entryText")
            verify(text !== null, "entry " + i + " draws its own text")
            compare(text.textFormat, Text.PlainText)
            const back = findChild(entry, "entryBackground")
            const behind = back.visible ? back.color : listBack
            const ratio = contrast(text.color, behind)
            verify(ratio >= 4.5, "entry " + i + (i === combo.highlightedIndex ? " (highlighted)" : "") + ": "
                   + text.color + " on " + behind + " is " + ratio.toFixed(2) + ":1")
            if (i === combo.highlightedIndex)
                verify(back.visible, "the highlight bar shows")
        }
        if (data.entry !== undefined) {
            const index = combo.find(data.entry)
            verify(index >= 0, data.entry)
            compare(findChild(list.itemAtIndex(index), "entryText").text, data.entry)
        }
        verify(TestKit.keyClick(combo, Qt.Key_Escape))
        tryCompare(combo.popup, "visible", false, 5000)
    }

    // A list the window cuts shows its scroll bar at once, and the wheel over it scrolls it to the last entry,
    // which the pointer then picks.
    function test_cutListScrollsWithTheWheel() {
        const dialog = createTemporaryObject(longListComponent, testCase)
        dialog.open()
        tryCompare(dialog, "opened", true)
        const combo = findChild(dialog.contentItem, "longCombo")
        mouseClick(combo)
        tryCompare(combo.popup, "opened", true)
        const list = combo.popup.contentItem
        verify(list.contentHeight > list.height, "the window cuts the list")
        compare(combo.popup.y + combo.popup.height <= testCase.height, true)
        const bar = list.ScrollBar.vertical
        verify(bar !== null && bar.visible && bar.size < 1 && bar.contentItem.visible && bar.contentItem.opacity > 0,
               "a scroll bar is drawn")
        // Graphics need 3:1, on the list and on the highlighted entry it passes over.
        for (const back of [combo.popup.background.color, combo.palette.light])
            verify(contrast(bar.contentItem.color, back) >= 3, bar.contentItem.color + " on " + back)
        TestKit.screenshot(testCase.Window.window, "DarkComboCutList")

        const last = combo.count - 1
        tryVerify(() => {
            const entry = list.itemAtIndex(last)
            if (!list.moving && entry && entry.mapToItem(list, 0, 0).y + entry.height <= list.height + 0.5)
                return true
            if (!list.moving)
                mouseWheel(list, list.width / 2, list.height / 2, 0, -360)
            return false
        }, 30000, "the wheel brings the last entry into view")
        fuzzyCompare(bar.position + bar.size, 1, 0.01)
        mouseClick(list.itemAtIndex(last))
        tryCompare(combo.popup, "visible", false)
        compare(combo.currentIndex, last)
        compare(combo.displayText, "Entry 60")
        dialog.close()
    }
}
