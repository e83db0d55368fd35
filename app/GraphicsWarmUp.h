#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class QPluginLoader;

namespace kvr::app {

// Loads the graphics driver on a thread of its own while the window's thread builds the services and the window.
// The first OpenGL context of a process loads the driver and sets up its screen, and its first draw sets up the
// shader compiler (with Mesa's software renderer, LLVM): a few hundred milliseconds that Qt Quick otherwise spends
// on the window's thread while it makes the window, and in the frame that shows the first picture. A context made
// here, drawing one triangle off screen and let go, does that part ahead; the window's own contexts find it done.
// Only where the windows draw through OpenGL on X11 (where Qt makes contexts on other threads itself, for its
// render thread); anywhere else it does nothing. Beside it, on a thread of its own everywhere, the font database
// is filled (fontconfig reads its configuration and the list of every installed font, the large CJK ones among
// them), which the window's first text would otherwise wait for. GUI thread only.
//
// Loading the driver holds the dynamic loader's lock for about a tenth of a second (LLVM is large), and every other
// library load of the process waits for it: among them, the plug-ins of the QML modules the main window imports,
// which the engine's type loader would load right then. So those are loaded first, here, and kept: the type loader
// finds them loaded and their instances made.
class GraphicsWarmUp {
public:
    // Starts the warm-up: the application object must exist.
    GraphicsWarmUp();
    // Waits for the warm-up's end.
    ~GraphicsWarmUp();
    GraphicsWarmUp(const GraphicsWarmUp&) = delete;
    GraphicsWarmUp& operator=(const GraphicsWarmUp&) = delete;

    bool started() const { return worker_.joinable(); }
    // Whether a window's first ask of the driver no longer waits for this warm-up: the driver is loaded and its
    // screen set up, or no driver is being loaded here.
    bool driverLoaded() const { return !worker_.joinable() || driverLoaded_.load(); }

private:
    std::thread worker_;
    std::thread fonts_;
    std::atomic<bool> driverLoaded_ { false };
    std::vector<std::unique_ptr<QPluginLoader>> qmlPlugins_;
};

} // namespace kvr::app
