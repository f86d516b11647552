#pragma once
// Leaving the program on purpose: the exit command and the restart (after a switch of the
// interface mode). Both end the event loop with exit code 0.
#include <string>

#include "common/expected.h"

namespace qv::app {

// Saves the main window's geometry, stops the core, puts the system proxy back and ends the loop.
void app_exit();
// Stops the core and puts the system proxy back, writes restart.ps1 and restart.vbs in the data
// folder's "update" folder, starts them hidden and ends the loop. A failure leaves the program
// running (without its core) and answers the text.
expected<void, std::string> app_restart();

}  // namespace qv::app
