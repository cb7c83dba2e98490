// Where this build tree put the programs that tests start, and where the checkout keeps the files
// they read. They come from a unit that CMake generates for each tree, so that no other unit holds
// a path of this clone: every other unit compiles alike in any folder, and the compiler cache
// serves it to every clone.
#pragma once

namespace kavrel::test {

const char* program_path();            // the program, kavrel
const char* engine_driver_path();      // the engine without its window (tests/engine_driver)
const char* hosted_kill_child_path();  // the stand-in that the kill tests end half-way
const char* window_picture_path();     // the window, saved as a picture (tests/window_picture)
const char* node_path();               // the Node.js that the bridge tests run
const char* fake_bridge_path();        // tests/support/fake_bridge.mjs
const char* excel_fixtures_path();     // tests/fixtures/excel
const char* source_dir();              // the checkout
const char* shared_dir();              // the shared folder beside the checkout

}  // namespace kavrel::test
