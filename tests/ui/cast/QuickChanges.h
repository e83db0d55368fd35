#pragma once

#include "ui/cast/CastController.h"

namespace kvr::test {

// Three quick changes of each kind a receiver is sent one at a time: play/pause (play, pause, play), seek
// (10, 20, 30 s) and volume (0.2, 0.4, 0.6). With the first of each unanswered, the receiver should get only the
// first and the newest.
inline void makeQuickChanges(kvr::ui::cast::CastController& controller)
{
    controller.play();
    controller.pause();
    controller.play();
    controller.seek(10);
    controller.seek(20);
    controller.seek(30);
    controller.setVolume(0.2);
    controller.setVolume(0.4);
    controller.setVolume(0.6);
}

// One more of each kind (pause, 40 s, 0.8), sent once the newest quick change of its kind is answered: when it
// has arrived, nothing else of its kind is still coming.
inline void makeLastChanges(kvr::ui::cast::CastController& controller)
{
    controller.pause();
    controller.seek(40);
    controller.setVolume(0.8);
}

} // namespace kvr::test
