import QtQuick
import QtQuick.Layouts
import Kestrune.MediaPlayer

// The library sidebar's place, kept from the first frame in its width and colour so that nothing moves when the
// sidebar arrives after it. Until then it stands in for the sidebar, making it when asked to act on it.
Rectangle {
    id: place

    // The main window: its visibility flags, its windows and the library browser's functions.
    required property var host

    readonly property bool shown: host.libraryVisible && !host.fs
    readonly property bool searchFocused: false
    readonly property bool made: part.made
    // The sidebar once made; before, this place.
    readonly property var sidebar: part.made ? part.item : place

    // The sidebar, made now if it is not yet.
    function make() {
        return part.get()
    }

    function start() {
        part.start()
    }

    function focusSearch() {
        make().focusSearch()
    }

    function escapeSearch() {
        return make().escapeSearch()
    }

    Layout.preferredWidth: shown ? 220 : 0
    Layout.fillHeight: true
    visible: shown
    // Under the sidebar once it is there: nothing to draw twice.
    color: part.made ? "transparent" : "#121419"

    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: "#22252c"
        visible: !part.made
    }

    Deferred {
        id: part
        parentObject: place
        sourceComponent: LibrarySidebar {
            objectName: "librarySidebar"
            anchors.fill: parent
            onNavigate: (params, title, key) => place.host.openLibraryPage(params, title, key)
            onShowNowPlaying: place.host.showLibraryView(false)
            onManageFolders: place.host.windows.librarySettings.openWindow()
        }
    }
}
