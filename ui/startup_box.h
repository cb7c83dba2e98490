// The message boxes of the program's start, shown before its window exists (another copy holds
// the data directory; the data directory or the profile cannot be opened). Each ends the program
// once it is closed. A stop request from outside (SIGTERM, Ctrl+C, a closed terminal) that comes
// while one is open closes it as its button would, so that the program ends with that box's exit
// code rather than living on until someone answers a box nobody may see.
#pragma once

#include <QMessageBox>

namespace kavrel {

// Runs `box` modally until it is answered or `close_startup_box` closes it; returns its result.
int run_startup_box(QMessageBox& box);

// Closes the box that `run_startup_box` runs, as its OK button would; false when none is open.
bool close_startup_box();

}  // namespace kavrel
