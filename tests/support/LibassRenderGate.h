#pragma once

// A gate in front of libass's render call, for tests of what waits on a render: linked into a test program, every
// ass_render_frame of that process passes through it. Preloaded into another process (LD_PRELOAD of the
// kvr_test_slow_libass library), KVR_TEST_LIBASS_RENDER_MS=<n> makes each render spend n ms of CPU first, as a
// costly script does.

namespace kvr::test {

// Renders that start from now on wait at the gate until it is opened again.
void closeLibassGate();
void openLibassGate();
// Renders waiting at the closed gate now.
int libassRendersAtGate();
// Renders that have passed the gate and returned, in the whole process.
long libassRendersDone();

} // namespace kvr::test
