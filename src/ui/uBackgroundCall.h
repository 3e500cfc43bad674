#pragma once
// Runs work that may wait for a device (opening a link, a request with a time-out)
// on a helper thread while the GUI thread keeps painting: the window is disabled and
// shows the busy cursor until the work is done. Exceptions of the work are rethrown
// on the calling thread.
// Thread rules: call from the GUI thread; Work must not touch widgets.

#include <functional>

class QWidget;

void RunInBackground(QWidget* window, const std::function<void()>& work);
