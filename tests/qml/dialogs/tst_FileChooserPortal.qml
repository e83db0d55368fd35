import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestrune.MediaPlayer
import Kestrune.Test

// The file dialogs where the session bus offers the desktop's file chooser (a fake portal on this test's own
// bus): the portal is asked, its answer is what the caller gets, and the own dialog shows only when the portal
// cannot serve. The save dialogs are the program's own, with the real writers behind them.
TestCase {
    id: testCase
    name: "FileChooserPortal"
    when: windowShown
    visible: true
    width: 800
    height: 600

    readonly property string folder: TestKit.scratchDir + "/portal"
    readonly property string saves: TestKit.scratchDir + "/saves"
    property Component mainComponent: Qt.createComponent("qrc:/qt/qml/Kestrune/MediaPlayer/Main.qml")

    FakePortal {
        id: portal
    }

    Component {
        id: exportComponent
        ExportDialog {
            title: "Export Library (CSV)"
            nameFilters: ["CSV (*.csv *.CSV)"]
            defaultSuffix: "csv"
        }
    }

    Component {
        id: chooserComponent
        FileChooser {
            title: "Open media files"
            fileMode: FileChooser.OpenFiles
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    Component {
        id: sidebarComponent
        LibrarySidebar {
            width: 220
            height: 600
        }
    }

    Component {
        id: settingsComponent
        LibrarySettingsWindow {}
    }

    function init() {
        portal.response = 0
        portal.uris = []
        portal.delayMs = 20
        Portal.unservedWithinMs = 1000
        Portal.unusable = false
    }

    function cleanup() {
        Portal.unusable = false
        Player.clearPlaylist()
    }

    function sh(command) {
        compare(TestKit.run(command), 0, command)
    }

    function createMain() {
        verify(mainComponent.status === Component.Ready, mainComponent.errorString())
        const window = createTemporaryObject(mainComponent, testCase)
        verify(window !== null)
        window.libraryVisible = false
        window.playlistVisible = true
        tryVerify(() => window.visible)
        TestKit.waitForFrame(window.contentItem)
        tryVerify(() => window.contentMade, 20000, "the window's content made")
        return window
    }

    // A window's part by its name, once it exists.
    function partOf(window, name) {
        let found = null
        tryVerify(() => (found = findChild(window.contentItem, name) || findChild(window, name)) !== null, 10000, name)
        return found
    }

    function initTestCase() {
        verify(portal.registered, "the fake portal has the portal's name on the bus")
        compare(TestKit.run("rm -rf '" + folder + "' && mkdir -p '" + folder + "' && touch '" + folder
                            + "/taken.csv'"), 0)
    }

    function spy(target, signalName) {
        return createTemporaryObject(spyComponent, testCase, { target: target, signalName: signalName })
    }

    // The desktop's save chooser asked before replacing: a chosen file that exists is taken without a second
    // question.
    function test_saveTakesThePortalsAnswer() {
        const before = portal.questions
        portal.response = 0
        portal.uris = [String(FileUrls.fromLocalPath(folder + "/taken.csv"))]
        const dialog = createTemporaryObject(exportComponent, testCase)
        const accepted = spy(dialog, "accepted")
        dialog.suggest("library.csv")
        dialog.open()
        tryCompare(accepted, "count", 1, 10000)
        compare(portal.questions, before + 1)
        compare(portal.method, "SaveFile")
        compare(portal.title, "Export Library (CSV)")
        compare(String(portal.option("current_name")), "library.csv")
        compare(FileUrls.localPath(dialog.selectedFile), folder + "/taken.csv")
        verify(!findChild(dialog, "replacePrompt").visible)
        verify(!findChild(dialog, "fileDialog").dialog.visible, "the own dialog stays shut")
    }

    function test_openTakesEveryChosenFile() {
        portal.response = 0
        portal.uris = ["file:///media/a%20b.mkv", "file:///media/c.mp4"]
        const chooser = createTemporaryObject(chooserComponent, testCase)
        const accepted = spy(chooser, "accepted")
        chooser.open()
        verify(chooser.visible, "a choice is under way")
        tryCompare(accepted, "count", 1, 10000)
        compare(portal.method, "OpenFile")
        compare(portal.option("multiple"), true)
        compare(chooser.selectedFiles.map(u => FileUrls.localPath(u)), ["/media/a b.mkv", "/media/c.mp4"])
        compare(FileUrls.localPath(chooser.selectedFile), "/media/a b.mkv")
        verify(!chooser.dialog.visible)
        verify(!chooser.visible)
    }

    // Cancelled in the desktop's chooser: the caller hears a rejection, and no dialog of ours follows.
    function test_cancelRejects() {
        portal.response = 1
        portal.uris = []
        const chooser = createTemporaryObject(chooserComponent, testCase)
        const accepted = spy(chooser, "accepted")
        const rejected = spy(chooser, "rejected")
        chooser.open()
        tryCompare(rejected, "count", 1, 10000)
        compare(accepted.count, 0)
        verify(!chooser.dialog.visible)
        verify(!chooser.visible)
    }

    // Each save dialog of the program, opened as its command opens it: the dialog and the window its prompt shows in.
    function openSaver(tag) {
        if (tag === "Save Playlist") {
            sh("mkdir -p '" + saves + "-src' && touch '" + saves + "-src/a.mp3'")
            const window = createMain()
            Player.addToPlaylist(saves + "-src/a.mp3")
            tryCompare(Player, "playlistCount", 1, 10000)
            return { window: window, open: () => verify(TestKit.keyClick(window, Qt.Key_S, Qt.ControlModifier)),
                     dialog: () => partOf(window, "savePlaylistDialog") }
        }
        if (tag === "Export Playlist") {
            const sidebar = createTemporaryObject(sidebarComponent, testCase)
            const id = Library.createPlaylist("Trip " + Date.now(), ["/m/a.mp3", "/m/b.mp3"])
            verify(id > 0)
            const dialog = findChild(sidebar, "exportPl")
            // As its row menu does.
            return { window: testCase, dialog: () => dialog,
                     open: () => { dialog.pid = id; dialog.suggest("Trip.m3u8"); dialog.open() } }
        }
        const window = createTemporaryObject(settingsComponent, testCase)
        window.openWindow()
        tryCompare(window, "visible", true)
        TestKit.waitForFrame(window.contentItem)
        const button = tag === "Export CSV" ? "exportCsvButton" : "exportJsonButton"
        return { window: window, open: () => mouseClick(findChild(window.contentItem, button)),
                 dialog: () => partOf(window, tag === "Export CSV" ? "csvDlg" : "jsonDlg") }
    }

    // The desktop's save chooser answers the name as typed. The file written is the suffixed one, which it never
    // asked about: an existing one is asked about here, Esc keeps it byte for byte, and a new name is written
    // with the suffix.
    function test_bareNameAsksBeforeReplacing_data() {
        return [
            { tag: "Save Playlist", suffix: "m3u8", head: "#EXTM3U" },
            { tag: "Export Playlist", suffix: "m3u8", head: "#EXTM3U" },
            { tag: "Export CSV", suffix: "csv", head: "path,kind,title," },
            { tag: "Export JSON", suffix: "json", head: "{" },
        ]
    }

    function test_bareNameAsksBeforeReplacing(data) {
        const taken = saves + "/Road trip." + data.suffix
        sh("rm -rf '" + saves + "' && mkdir -p '" + saves + "' && printf 'kept\\n' > '" + taken + "'")
        const saver = openSaver(data.tag)
        portal.uris = [String(FileUrls.fromLocalPath(saves + "/Road trip"))]
        let questions = portal.questions
        saver.open()
        tryCompare(portal, "questions", questions + 1, 10000)
        compare(portal.method, "SaveFile")
        const dialog = saver.dialog()
        const ask = findChild(dialog, "replacePrompt")
        tryCompare(ask, "opened", true, 10000)
        compare(findChild(ask.contentItem, "replaceQuestion").text,
                "\"Road trip." + data.suffix + "\" already exists. Replace it?")
        compare(FileUrls.localPath(dialog.selectedFile), taken)
        verify(TestKit.keyClick(ask.contentItem, Qt.Key_Escape))
        tryCompare(ask, "visible", false)
        sh("printf 'kept\\n' | cmp - '" + taken + "' && test ! -e '" + saves + "/Road trip'")

        // "name." has no suffix either, for the writers and for the question; nor has a dot before a number or a
        // blank. A suffix of its own stays.
        for (const [answer, written] of [["Fresh", "Fresh." + data.suffix], ["Dot.", "Dot.." + data.suffix],
                                         ["Mix v1.2", "Mix v1.2." + data.suffix], ["Vol. 2", "Vol. 2." + data.suffix],
                                         ["list.txt", "list.txt"]]) {
            portal.uris = [String(FileUrls.fromLocalPath(saves + "/" + answer))]
            questions = portal.questions
            saver.open()
            tryCompare(portal, "questions", questions + 1, 10000)
            tryVerify(() => TestKit.run("head -c " + data.head.length + " '" + saves + "/" + written + "' | grep -qxF '"
                                        + data.head + "'") === 0, 10000, written + " written")
            verify(!ask.visible, "nothing to replace")
            if (answer !== written)
                sh("test ! -e '" + saves + "/" + answer + "'")
        }
    }

    // A portal whose backend fails answers code 2 within milliseconds: the same Ctrl+O shows the own dialog, and
    // the next one goes there without asking. Its filters show each pattern once; the portal's take "CLIP.MP4".
    function test_codeTwoAtOnceGivesTheOwnDialog() {
        portal.response = 2
        Portal.unservedWithinMs = 10000
        const window = createMain()
        const questions = portal.questions
        verify(TestKit.keyClick(window, Qt.Key_O, Qt.ControlModifier))
        const chooser = partOf(window, "openDialog")
        tryCompare(chooser.dialog, "opened", true, 10000)
        compare(portal.questions, questions + 1)
        verify(Portal.unusable)
        verify(portal.filterTakes(0, "CLIP.MP4"), "the desktop's media filter takes capitals")
        verify(portal.filterTakes(0, "clip.mp4"))
        verify(!portal.filterTakes(1, "CLIP.MP4"))
        const box = findChild(chooser.dialog.contentItem, "filterBox")
        for (const text of box.model) {
            const patterns = /\(([^()]*)\)$/.exec(text)[1].split(" ")
            compare(patterns.map(p => p.toLowerCase()).filter((p, i, all) => all.indexOf(p) === i).length,
                    patterns.length, text)
        }
        verify(box.displayText.startsWith("Media files (*.mp4 *.m4v *.mkv "), box.displayText)
        verify(TestKit.keyClick(chooser.dialog.contentItem, Qt.Key_Escape))
        tryCompare(chooser, "visible", false)

        verify(TestKit.keyClick(window, Qt.Key_O, Qt.ControlModifier))
        tryCompare(chooser.dialog, "opened", true, 10000)
        compare(portal.questions, questions + 1, "not asked again")
        verify(TestKit.keyClick(chooser.dialog.contentItem, Qt.Key_Escape))
        tryCompare(chooser, "visible", false)
    }

    // Code 2 after the chooser could have shown is the user closing it: a cancel, and the portal stays in use.
    function test_lateCodeTwoCancels() {
        portal.response = 2
        portal.delayMs = 600
        Portal.unservedWithinMs = 100
        const window = createMain()
        const questions = portal.questions
        verify(TestKit.keyClick(window, Qt.Key_O, Qt.ControlModifier))
        const chooser = partOf(window, "openDialog")
        const rejected = spy(chooser, "rejected")
        tryCompare(rejected, "count", 1, 10000)
        compare(portal.questions, questions + 1)
        verify(!chooser.dialog.visible)
        verify(!chooser.visible)
        verify(!Portal.unusable)
        compare(Player.playlistCount, 0)
    }
}
