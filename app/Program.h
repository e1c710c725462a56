#pragma once
// The program's start-up: everything its main does, so that tests can run
// the very same.

// Names the program, which the error box shows as its title, registers the
// uploader window and then the file chooser, builds both and runs the event
// loop until the uploader closes. The first window registered is the main
// one. Returns the exit status: 0, or 1 when start-up failed.
int RunProgram(int argc, char** argv);
