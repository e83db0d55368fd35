import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestrune.MediaPlayer

// The player's own file dialog, driven with keys and the pointer as a user would. The test's session bus
// offers no desktop file chooser, so every chooser here opens the own dialog.
TestCase {
    id: testCase
    name: "FileChooser"
    when: windowShown
    // The chooser reads as visible only inside a visible item, as in a window.
    visible: true
    width: 900
    height: 640

    readonly property string root: TestKit.scratchDir + "/chooser"

    Component {
        id: chooserComponent
        FileChooser {
            title: "Pick"
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    function sh(command) {
        compare(TestKit.run(command), 0, command)
    }

    function init() {
        sh("rm -rf '" + root + "' && mkdir -p '" + root + "/Empty' '" + root + "/Clips'")
    }

    // A chooser open on folder, with spies on its answers.
    function openOn(folder, properties) {
        const props = Object.assign({ currentFolder: FileUrls.fromLocalPath(folder) }, properties || {})
        const chooser = createTemporaryObject(chooserComponent, testCase, props)
        const accepted = createTemporaryObject(spyComponent, testCase, { target: chooser, signalName: "accepted" })
        const rejected = createTemporaryObject(spyComponent, testCase, { target: chooser, signalName: "rejected" })
        chooser.open()
        tryCompare(chooser.dialog, "opened", true, 10000)
        TestKit.waitForFrame(testCase.Window.window)
        return { chooser: chooser, accepted: accepted, rejected: rejected }
    }

    function part(t, name) {
        const item = findChild(t.chooser.dialog.contentItem, name) || findChild(t.chooser.dialog.footer, name)
        verify(item !== null, name)
        return item
    }

    function type(field, text) {
        mouseClick(field)
        field.selectAll()
        keyClick(Qt.Key_Delete)
        for (const character of text)
            keyClick(character)
        compare(field.text, text)
    }

    // The names the list shows, in order, once the folder has been read: the folder is listed on a thread of its
    // own, and until then the list is empty.
    function listed(t) {
        const list = part(t, "chooserList")
        tryVerify(() => list.model.status === FolderListing.Ready
                  && (list.count === 0 || list.itemAtIndex(list.count - 1) !== null), 5000, "rows made")
        const names = []
        for (let i = 0; i < list.count; ++i)
            names.push(findChild(list.itemAtIndex(i), "rowName").text)
        return names
    }

    // WCAG's contrast ratio of two colours.
    function contrast(a, b) {
        const lum = c => [c.r, c.g, c.b].map(v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4))
                                     .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0)
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x)
        return (hi + 0.05) / (lo + 0.05)
    }

    // Whether item shows that it has the keys: a ring on a button, an accent border on a field, the list or the
    // filter box.
    function marked(t, item) {
        const mark = findChild(item, "focusMark")
        if (mark)
            return mark.visible
        const frame = item.objectName === "chooserList" ? part(t, "listFrame") : item.background
        return Qt.colorEqual(frame.border.color, "#ff5b22")
    }

    function test_opensTheOwnDialogWithoutAPortal() {
        const t = openOn(root)
        verify(t.chooser.visible)
        compare(part(t, "pathField").text, root)
        compare(part(t, "chooserAccept").text, "Open")
        compare(listed(t), ["Clips/", "Empty/"])
        TestKit.screenshot(testCase.Window.window, "FileChooserOpen")
    }

    // Return accepts from the name field, the accept button by a click; either way the typed name is chosen,
    // in the folder shown, with the default suffix added to a bare name.
    function test_typedNameIsSaved_data() {
        return [
            { tag: "click Save", typed: "Road trip", accept: "click", name: "Road trip.m3u8" },
            { tag: "Return", typed: "Mix #1 & <b>x<b>.m3u", accept: "return", name: "Mix #1 & <b>x<b>.m3u" },
            { tag: "subfolder path", typed: "Clips/list", accept: "return", name: "Clips/list.m3u8" },
            { tag: "version number", typed: "Mix v1.2", accept: "return", name: "Mix v1.2.m3u8" },
            { tag: "dot and blank", typed: "Vol. 2", accept: "click", name: "Vol. 2.m3u8" },
            { tag: "own suffix", typed: "list.txt", accept: "return", name: "list.txt" }
        ]
    }

    function test_typedNameIsSaved(data) {
        const t = openOn(root, { fileMode: FileChooser.SaveFile, defaultSuffix: "m3u8",
                                 nameFilters: ["M3U8 playlist (*.m3u8)"] })
        compare(part(t, "chooserAccept").text, "Save")
        type(part(t, "nameField"), data.typed)
        if (data.accept === "click")
            mouseClick(part(t, "chooserAccept"))
        else
            keyClick(Qt.Key_Return)
        tryCompare(t.accepted, "count", 1)
        compare(FileUrls.localPath(t.chooser.selectedFile), root + "/" + data.name)
        verify(String(t.chooser.selectedFile).startsWith("file:///"))
        tryCompare(t.chooser, "visible", false)
    }

    function test_pathFieldChangesFolder() {
        sh("touch '" + root + "/Clips/a.mp4'")
        const t = openOn(TestKit.scratchDir)
        type(part(t, "pathField"), root + "/Clips")
        keyClick(Qt.Key_Return)
        tryCompare(t.chooser, "currentFolder", FileUrls.fromLocalPath(root + "/Clips"))
        tryVerify(() => listed(t).join() === "a.mp4", 5000, "the new folder listed")
        compare(t.accepted.count, 0)
        // A path that is no folder stays in the field with a word why.
        type(part(t, "pathField"), root + "/nowhere")
        keyClick(Qt.Key_Return)
        compare(part(t, "chooserError").text, "\"" + root + "/nowhere\" is not a folder.")
        compare(t.chooser.currentFolder, FileUrls.fromLocalPath(root + "/Clips"))
        // The up button goes back.
        mouseClick(part(t, "upButton"))
        tryCompare(t.chooser, "currentFolder", FileUrls.fromLocalPath(root))
    }

    // Names are data: markup and ampersands list as they are written, and a click then Open picks that file.
    function test_namesListAsWritten() {
        sh("cd '" + root + "/Clips' && touch '<b>x<b>.mp4' 'Tom & Jerry.mp4' 'notes.txt' 'SHOUT.MP4'")
        const t = openOn(root + "/Clips", { fileMode: FileChooser.OpenFiles,
                                            nameFilters: ["Media files (*.mp4)", "All files (*)"] })
        compare(listed(t), ["<b>x<b>.mp4", "SHOUT.MP4", "Tom & Jerry.mp4"])
        const list = part(t, "chooserList")
        compare(findChild(list.itemAtIndex(0), "rowName").textFormat, Text.PlainText)
        mouseClick(list.itemAtIndex(2))
        compare(part(t, "nameField").text, "Tom & Jerry.mp4")
        mouseClick(part(t, "chooserAccept"))
        tryCompare(t.accepted, "count", 1)
        compare(t.chooser.selectedFiles.map(u => FileUrls.localPath(u)), [root + "/Clips/Tom & Jerry.mp4"])
    }

    function test_openSeveralWithControlClick() {
        sh("cd '" + root + "/Clips' && touch a.mp4 b.mp4 c.mp4")
        const t = openOn(root + "/Clips", { fileMode: FileChooser.OpenFiles })
        const list = part(t, "chooserList")
        listed(t)
        mouseClick(list.itemAtIndex(0))
        mouseClick(list.itemAtIndex(2), 10, 10, Qt.LeftButton, Qt.ControlModifier)
        mouseClick(part(t, "chooserAccept"))
        tryCompare(t.accepted, "count", 1)
        compare(t.chooser.selectedFiles.map(u => FileUrls.localPath(u)),
                [root + "/Clips/a.mp4", root + "/Clips/c.mp4"])
    }

    // A double click enters a folder; Return on a listed file opens it.
    function test_listByPointerAndKeys() {
        sh("touch '" + root + "/Clips/one.mkv'")
        const t = openOn(root)
        const list = part(t, "chooserList")
        listed(t)
        mouseDoubleClickSequence(list.itemAtIndex(0))
        tryCompare(t.chooser, "currentFolder", FileUrls.fromLocalPath(root + "/Clips"))
        compare(part(t, "pathField").text, root + "/Clips")
        tryVerify(() => listed(t).join() === "one.mkv", 5000)
        mouseClick(list.itemAtIndex(0))
        keyClick(Qt.Key_Return)
        tryCompare(t.accepted, "count", 1)
        compare(FileUrls.localPath(t.chooser.selectedFile), root + "/Clips/one.mkv")
    }

    // A folder dialog accepts the folder it shows, empty or not; a folder picked in the list wins.
    function test_folderModeAcceptsTheFolder_data() {
        return [
            { tag: "empty folder shown", start: "/Empty", pick: false, chosen: "/Empty" },
            { tag: "folder picked", start: "", pick: true, chosen: "/Clips" }
        ]
    }

    function test_folderModeAcceptsTheFolder(data) {
        const t = openOn(root + data.start, { fileMode: FileChooser.Folder })
        const accept = part(t, "chooserAccept")
        compare(accept.text, "Choose Folder")
        verify(accept.enabled)
        if (data.pick) {
            compare(listed(t)[0], "Clips/")
            mouseClick(part(t, "chooserList").itemAtIndex(0))
        } else {
            tryVerify(() => part(t, "emptyFolder").visible, 5000)
            const hint = contrast(part(t, "emptyFolder").color, part(t, "listFrame").color)
            verify(hint >= 4.5, "the hint reads at " + hint.toFixed(2) + ":1")
        }
        mouseClick(accept)
        tryCompare(t.accepted, "count", 1)
        compare(FileUrls.localPath(t.chooser.selectedFolder), root + data.chosen)
    }

    function test_escCancels() {
        const t = openOn(root, { fileMode: FileChooser.SaveFile })
        type(part(t, "nameField"), "never")
        keyClick(Qt.Key_Escape)
        tryCompare(t.rejected, "count", 1)
        compare(t.accepted.count, 0)
        tryCompare(t.chooser, "visible", false)
    }

    // An open dialog takes only what exists.
    function test_openRefusesAMissingFile() {
        const t = openOn(root)
        type(part(t, "nameField"), "ghost.mp4")
        keyClick(Qt.Key_Return)
        compare(part(t, "chooserError").text, "\"ghost.mp4\" does not exist.")
        compare(t.accepted.count, 0)
        verify(t.chooser.visible)
    }

    // Keys alone: Tab reaches the list, arrows move in it, Return enters a folder, Backspace goes up, and the
    // Open button takes Return. Every control marks that it has the keys.
    function test_keyboardOnlyOpensAFile() {
        sh("touch '" + root + "/Clips/one.mkv' '" + root + "/Clips/two.mkv'")
        const t = openOn(root, { nameFilters: ["Videos (*.mkv *.MKV)", "All files (*)"] })
        const list = part(t, "chooserList")
        const name = part(t, "nameField")
        listed(t)
        tryVerify(() => name.activeFocus, 5000, "the name field has the keys")
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        verify(list.activeFocus, "Shift+Tab from the name reaches the list")
        verify(marked(t, list))
        keyClick(Qt.Key_Down)
        compare(list.currentIndex, 0)
        verify(findChild(list.itemAtIndex(0), "rowFocusMark").visible)
        keyClick(Qt.Key_Return)
        tryCompare(t.chooser, "currentFolder", FileUrls.fromLocalPath(root + "/Clips"))
        tryVerify(() => listed(t).join() === "one.mkv,two.mkv", 5000)
        verify(list.activeFocus)
        keyClick(Qt.Key_Backspace)
        tryCompare(t.chooser, "currentFolder", FileUrls.fromLocalPath(root))
        tryVerify(() => listed(t).join() === "Clips/,Empty/", 5000)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        tryVerify(() => listed(t).join() === "one.mkv,two.mkv", 5000)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)
        compare(name.text, "two.mkv")
        TestKit.waitForFrame(testCase.Window.window)
        TestKit.screenshot(testCase.Window.window, "FileChooserListFocus")

        // Round the Tab order once, from the list on: each control in turn has the keys and shows it.
        const order = ["nameField", "filterBox", "chooserCancel", "chooserAccept", "upButton", "pathField",
                       "chooserList"]
        for (const objectName of order) {
            keyClick(Qt.Key_Tab)
            const item = part(t, objectName)
            verify(item.activeFocus, objectName + " has the keys")
            verify(marked(t, item), objectName + " shows it")
            if (objectName === "chooserAccept") {
                TestKit.waitForFrame(testCase.Window.window)
                TestKit.screenshot(testCase.Window.window, "FileChooserButtonFocus")
            }
        }
        for (let i = 0; i < 4; ++i)
            keyClick(Qt.Key_Tab)
        verify(part(t, "chooserAccept").activeFocus)
        compare(t.accepted.count, 0)
        keyClick(Qt.Key_Return)
        tryCompare(t.accepted, "count", 1)
        compare(FileUrls.localPath(t.chooser.selectedFile), root + "/Clips/two.mkv")
    }

    // A folder on a mount that stopped answering: the list says so while the window goes on, neither Cancel nor the
    // chooser's end waits for it, and the folder lists once it answers.
    function test_aFolderThatDoesNotAnswerNeverHoldsTheWindow() {
        sh("mkdir -p '" + root + "/Share/Clips' && touch '" + root + "/Share/Clips/a.mp4'")
        const mount = TestKit.mountStalling(root + "/Share")
        if (mount === "")
            skip("FUSE cannot be mounted here: " + TestKit.stallingUnavailable())
        const first = openOn(mount + "/Clips")
        compare(listed(first), ["a.mp4"])
        keyClick(Qt.Key_Escape)
        tryCompare(first.rejected, "count", 1)

        TestKit.stallMount()
        TestKit.watchLoopGaps()
        first.chooser.open()
        tryCompare(first.chooser.dialog, "opened", true, 10000)
        tryVerify(() => part(first, "folderNotAnswering").visible, 5000, "the folder shows as not answering")
        compare(part(first, "chooserList").count, 0, "what it held before is not shown as there now")
        verify(!part(first, "emptyFolder").visible)
        TestKit.waitForFrame(testCase.Window.window)
        TestKit.screenshot(testCase.Window.window, "FileChooserNotAnswering")
        keyClick(Qt.Key_Escape)
        tryCompare(first.rejected, "count", 2)
        // Another chooser on the same folder, gone while its listing waits.
        const second = openOn(mount + "/Clips")
        second.chooser.destroy()
        wait(200)
        verify(TestKit.longestLoopGap() < 400, "the window went " + TestKit.longestLoopGap() + " ms without turning")

        TestKit.unstallMount()
        first.chooser.open()
        tryCompare(first.chooser.dialog, "opened", true, 10000)
        tryVerify(() => listed(first).join() === "a.mp4", 10000, "listed once it answers")
        verify(!part(first, "folderNotAnswering").visible)
        first.chooser.close()
        TestKit.unmountStalling()
    }

    // The filter texts carry each pattern in both cases for the desktop's chooser; this list shows each once and
    // still lists the capitals.
    function test_filtersShowEachPatternOnce() {
        sh("cd '" + root + "/Clips' && touch CLIP.MP4 b.mkv notes.txt")
        const t = openOn(root + "/Clips", { nameFilters: ["Media files (*.mp4 *.MP4 *.mkv *.MKV)",
                                                          "Tom & Jerry (<b>) (*.Tj *.tj *.TJ)", "All files (*)"] })
        const box = part(t, "filterBox")
        compare(box.model, ["Media files (*.mp4 *.mkv)", "Tom & Jerry (<b>) (*.Tj)", "All files (*)"])
        compare(box.displayText, "Media files (*.mp4 *.mkv)")
        compare(listed(t), ["b.mkv", "CLIP.MP4"])
    }
}
