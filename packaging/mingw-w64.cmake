# Cross build for Windows x86-64 with MinGW-w64. The POSIX thread model is the one with
# std::thread and std::mutex; the win32 model's libstdc++ lacks them.
# KAVREL_WINDOWS_PREFIX names the folder the Windows libraries were built into (scripts/windows-build
# sets it); an environment variable, so that CMake's try_compile projects see it too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT DEFINED ENV{KAVREL_WINDOWS_PREFIX})
    message(FATAL_ERROR "KAVREL_WINDOWS_PREFIX must name the prefix of the Windows libraries")
endif()
set(CMAKE_FIND_ROOT_PATH $ENV{KAVREL_WINDOWS_PREFIX} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
