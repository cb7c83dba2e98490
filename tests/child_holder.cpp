// A stand-in for the program that scripts/windows-check kills: it starts one child the way the
// program starts its WhatsApp bridge, says "started" on its output and then waits for ever,
// never touching the child's pipes again.
// Usage: child_holder PROGRAM [ARGUMENTS...]
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "channels/child_process.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: child_holder PROGRAM [ARGUMENTS...]\n";
        return 2;
    }
    try {
        const kavrel::ChildProcess child(argv[1], std::vector<std::string>(argv + 2, argv + argc));
        std::cout << "started" << std::endl;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    } catch (const std::exception& failure) {
        std::cerr << "child_holder: " << failure.what() << "\n";
        return 1;
    }
}
