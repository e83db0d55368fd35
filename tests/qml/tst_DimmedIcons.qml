import QtQuick
import QtTest

// The dimmed icons are files of their own (an opaque image draws with the pipelines the window's first frame
// already has); each must draw as its icon did with the item made translucent, on the transport bar's colour.
TestCase {
    id: testCase
    name: "DimmedIcons"
    width: 200
    height: 100
    visible: true
    when: windowShown

    readonly property string icons: "qrc:/qt/qml/Kestrune/MediaPlayer/icons/"

    Component {
        id: pairComponent
        Rectangle {
            property alias reference: reference
            property alias dimmed: dimmed
            width: 100
            height: 50
            color: "#14161b"
            Image { id: reference; x: 10; y: 10 }
            Image { id: dimmed; x: 60; y: 10 }
        }
    }

    function test_drawsAsTheTranslucentIcon_data() {
        return [
            { tag: "repeat off", icon: "repeat.svg", dimmed: "repeat-off.svg", opacity: 0.45, size: 16 },
            { tag: "shuffle off", icon: "shuffle.svg", dimmed: "shuffle-off.svg", opacity: 0.45, size: 16 },
            { tag: "no receiver", icon: "cast.svg", dimmed: "cast-none.svg", opacity: 0.35, size: 18 },
            { tag: "receivers", icon: "cast.svg", dimmed: "cast-idle.svg", opacity: 0.85, size: 18 },
        ]
    }

    function test_drawsAsTheTranslucentIcon(data) {
        const pair = createTemporaryObject(pairComponent, testCase)
        for (const image of [pair.reference, pair.dimmed]) {
            image.width = data.size
            image.height = data.size
            image.sourceSize = Qt.size(2 * data.size, 2 * data.size)
        }
        pair.reference.source = icons + data.icon
        pair.reference.opacity = data.opacity
        pair.dimmed.source = icons + data.dimmed
        tryVerify(() => pair.reference.status === Image.Ready && pair.dimmed.status === Image.Ready)
        waitForRendering(pair)
        const shot = grabImage(pair)
        let drawn = 0
        let worst = 0
        for (let y = 10; y < 10 + data.size; ++y) {
            for (let x = 0; x < data.size; ++x) {
                const a = shot.pixel(10 + x, y)
                const b = shot.pixel(60 + x, y)
                if (!Qt.colorEqual(a, "#14161b"))
                    ++drawn
                worst = Math.max(worst, Math.abs(a.r - b.r), Math.abs(a.g - b.g), Math.abs(a.b - b.b))
            }
        }
        verify(drawn > 20, "the icon is drawn: " + drawn + " pixels")
        // Edge pixels round apart by a few levels; a stroke painted twice where paths meet differs by ~0.1.
        verify(worst <= 0.04, "largest channel difference " + worst)
    }
}
