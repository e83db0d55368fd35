import QtQml

// Stands in for a window or dialog that is made the first time something asks for it, so the main window's first
// frame never waits for windows nobody has opened. It carries the window's name until then; whoever reaches it
// calls its functions, which make the window (which takes the name over) and hand the call on.
QtObject {
    id: demand

    // What to make: a component, or a file of the module by its name. A file's types load only when it is first
    // asked for (or prepared), so that the window's start does not load them.
    property Component sourceComponent
    property url source
    // Given to a window made from source, beside its name.
    property var properties: ({})
    // The object it hangs from (a window becomes that window's transient child).
    property QtObject parentObject
    // The window once made; null before.
    property var item: null
    // The source's component, once asked for.
    property var loaded: null

    // The window has just been made: for what a source's window is to be wired to.
    signal made(var item)

    // Loads the source's types on the engine's loader thread, ahead of the first get().
    function prepare() {
        if (!sourceComponent && !loaded && !item)
            loaded = Qt.createComponent(source, Component.Asynchronous)
    }

    function component() {
        if (sourceComponent)
            return sourceComponent
        // A load still going on ends here and now.
        if (!loaded || loaded.status === Component.Loading)
            loaded = Qt.createComponent(source)
        return loaded
    }

    function get() {
        if (!item) {
            const name = objectName
            const from = component()
            item = from.createObject(parentObject, Object.assign({ objectName: name }, properties))
            if (!item) {
                console.error("OnDemand: cannot make " + name + ": " + from.errorString())
            } else {
                objectName = ""
                demand.made(item)
            }
        }
        return item
    }
}
