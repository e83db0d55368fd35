#pragma once

namespace kvr::app {

// When the connection to the X server breaks, Qt says so and ends the process with exit(1): from the window's thread,
// or from whichever thread Xlib's handler finds the break on (the scene graph's render thread, through GLX). The exit
// handlers then run while the session and the render thread still work: the graphics driver frees its state under
// the render thread, and a second exit() from another thread runs the handlers again beside the first; either
// crashes the process. Installed once a window-system application exists, on top of the message routing: when Qt
// says the connection broke, the process ends at once with the status Qt was about to give, without the exit
// handlers. Nothing changes on other platforms.
void endOnceWhenTheDisplayBreaks();

} // namespace kvr::app
