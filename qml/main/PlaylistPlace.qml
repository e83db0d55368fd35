import QtQuick
import QtQuick.Layouts
import Kestrune.MediaPlayer

// The playlist panel's place, kept from the first frame as the sidebar's. A drop on it before the panel is made
// goes where the panel's own would send it.
Rectangle {
    id: place

    // The main window: its visibility flags, its windows and addUrls().
    required property var host

    readonly property bool shown: host.playlistVisible && !host.fs
    readonly property bool made: part.made
    // The panel; null until made.
    readonly property var panel: part.item

    // The panel, made now if it is not yet.
    function make() {
        return part.get()
    }

    function start() {
        part.start()
    }

    Layout.preferredWidth: shown ? 320 : 0
    Layout.fillHeight: true
    visible: shown
    color: part.made ? "transparent" : "#16181d"

    Rectangle {
        width: 1
        height: parent.height
        color: "#22252c"
        visible: !part.made
    }

    DropArea {
        anchors.fill: parent
        enabled: !part.made
        keys: ["text/uri-list"]
        onEntered: drag => drag.accept()
        onDropped: drop => {
            if (!drop.hasUrls)
                return
            place.host.addUrls(drop.urls)
            drop.accept()
        }
    }

    Deferred {
        id: part
        parentObject: place
        sourceComponent: PlaylistPanel {
            anchors.fill: parent
            host: place.host
            onAddFilesRequested: place.host.windows.openDialog.open()
            onAddFolderRequested: place.host.windows.folderDialog.open()
            onSaveRequested: place.host.windows.savePlaylistDialog.open()
            onConvertRequested: files => place.host.windows.convertDialog.openWith(files)
        }
    }
}
