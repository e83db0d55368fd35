#pragma once

// A gate in front of libass's render call, for tests of what waits on a render: linked into a test program, every
// ass_render_frame of that process passes through it. Preloaded into another process (LD_PRELOAD of the
// kvr_test_slow_libass library), KVR_TEST_LIBASS_RENDER_MS=<n> makes each render spend n ms of CPU first, as a
// costly script does.
//
// Likewise every event a track takes in (ass_process_chunk, once per event of a subtitle file loaded) can be made to
// take longer, so that a test finds a load still under way: setLibassEventCostMs in the test program, or
// KVR_TEST_LIBASS_EVENT_MS=<n> in a process the library is preloaded into (n ms of sleep each); there
// KVR_TEST_LIBASS_EVENT_MARK=<file> has the first event create that file, and KVR_TEST_LIBASS_DRAWN_MARK=<file> the
// first render of a track holding events, once it has returned.

namespace kvr::test {

// Renders that start from now on wait at the gate until it is opened again.
void closeLibassGate();
void openLibassGate();
// Renders waiting at the closed gate now.
int libassRendersAtGate();
// Renders that have passed the gate and returned, in the whole process.
long libassRendersDone();
// What each event taken in costs from now on; 0: nothing more than libass's own time.
void setLibassEventCostMs(long ms);
// Events taken in so far, in the whole process.
long libassEventsTaken();

} // namespace kvr::test
