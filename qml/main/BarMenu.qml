import QtQuick
import Kestrune.MediaPlayer

// A menu of the menu bar whose title is there from the start and whose entries are made later, all at once:
// the bar makes them after the window's first frame, and a menu opened before that makes its own as it opens,
// so nobody ever sees it empty or half filled.
AppMenu {
    id: barMenu

    // The entries, a MenuEntries; made by make().
    property Component entries
    // True once the entries are in the menu.
    readonly property bool made: madeEntries !== null
    // The MenuEntries make() made, owner of the entries; null before.
    property QtObject madeEntries: null

    // Announced before the menu is laid out and placed: made now, it opens whole.
    onAboutToShow: make()

    function make() {
        if (madeEntries !== null)
            return
        const holder = entries.createObject(barMenu)
        if (!holder) {
            console.error("BarMenu: cannot make the entries of " + title + ": " + entries.errorString())
            return
        }
        // As if declared in the menu: an action or a submenu gets an entry of the menu's own delegate, a
        // separator goes in as it is.
        for (let i = 0; i < holder.entries.length; ++i)
            barMenu.contentData.push(holder.entries[i])
        // A closed menu's list would lay itself out only once shown, and a list lays out as far as it is high,
        // which grows with what it laid out: at once and until its height holds, so the menu opens at its full
        // size with every entry in place, as one made with the window does.
        const list = barMenu.contentItem
        let laidOut = -1
        for (let pass = 0; pass < 10 && list.contentHeight !== laidOut; ++pass) {
            laidOut = list.contentHeight
            list.forceLayout()
        }
        madeEntries = holder
    }
}
