import QtQml
import Kestrune.MediaPlayer

// An item of the window made after the window's first frame, so that frame waits only for what it shows. Once
// started, the engine makes it in slices between frames; whoever needs it earlier calls get(), which finishes
// it at once. made turns true once, when the item is complete.
QtObject {
    id: part

    // What to make and the item it goes into.
    property Component sourceComponent
    property QtObject parentObject
    // The sibling the item stands just before, as if declared there; the item is otherwise its parent's last.
    property QtObject before: null
    // The complete item; null before.
    property var item: null
    readonly property bool made: item !== null

    property var incubator: null

    function take(object) {
        if (item)
            return
        incubator = null
        if (before)
            Stacking.placeBefore(object, before)
        item = object
    }

    function start() {
        if (item || incubator)
            return
        const job = sourceComponent.incubateObject(parentObject, {}, Qt.Asynchronous)
        if (!job) {
            console.error("Deferred: cannot make a part: " + sourceComponent.errorString())
            return
        }
        incubator = job
        if (job.status === Component.Ready) {
            take(job.object)
            return
        }
        job.onStatusChanged = status => {
            // A window closed while its part was being made ends the job in Error after the part is gone:
            // nothing to take and nothing to report.
            if (!part)
                return
            if (status === Component.Ready)
                part.take(job.object)
            else if (status === Component.Error)
                console.error("Deferred: cannot make a part: " + part.sourceComponent.errorString())
        }
    }

    function get() {
        if (item)
            return item
        start()
        if (incubator) {
            const job = incubator
            job.forceCompletion()
            if (job.status === Component.Ready)
                take(job.object)
        }
        return item
    }
}
