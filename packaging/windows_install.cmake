# The folder a Windows user runs, laid out by `cmake --install`: the program and its icon, the Qt
# plugins and translation it loads, every DLL that these import (read from their import tables,
# so no list is kept by hand), and Node.js with the WhatsApp bridge and its packages.

set(KAVREL_WINDOWS_NODE "" CACHE FILEPATH "The node.exe shipped beside the program")
set(KAVREL_WINDOWS_BRIDGE_MODULES "" CACHE PATH "The bridge's node_modules, installed for Windows")
if(NOT EXISTS "${KAVREL_WINDOWS_NODE}" OR NOT IS_DIRECTORY "${KAVREL_WINDOWS_BRIDGE_MODULES}")
    message(FATAL_ERROR "The Windows folder needs KAVREL_WINDOWS_NODE and "
                        "KAVREL_WINDOWS_BRIDGE_MODULES (scripts/windows-build sets both)")
endif()

install(TARGETS kavrel RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/assets/app.ico DESTINATION assets)

# The platforms: windows for the user, offscreen for the smoke test; the style the window is drawn
# in; the reader of the .ico icon (PNG is built into Qt).
set(qt_plugins
    platforms Qt5::QWindowsIntegrationPlugin
    platforms Qt5::QOffscreenIntegrationPlugin
    styles Qt5::QWindowsVistaStylePlugin
    imageformats Qt5::QICOPlugin)
set(plugin_files)
while(qt_plugins)
    list(POP_FRONT qt_plugins folder plugin)
    install(FILES $<TARGET_FILE:${plugin}> DESTINATION ${folder})
    list(APPEND plugin_files "\${CMAKE_INSTALL_PREFIX}/${folder}/$<TARGET_FILE_NAME:${plugin}>")
endwhile()

# Qt's own texts (standard buttons, dialogs) in Russian.
get_filename_component(qt_prefix "${Qt5_DIR}/../../.." ABSOLUTE)
install(FILES ${qt_prefix}/translations/qtbase_ru.qm DESTINATION translations)

# Where the imported DLLs are found: the libraries' prefix and the compiler's own runtime
# (libstdc++, libgcc, winpthreads) of the thread model in use.
set(dll_folders ${qt_prefix}/bin ${qt_prefix}/lib)
foreach(runtime libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(folder "${found}" DIRECTORY)
    list(APPEND dll_folders "${folder}")
endforeach()
# A DLL found in none of them must be one of Windows' own: Wine's set of them is the reference.
set(system_dlls /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
if(NOT IS_DIRECTORY ${system_dlls})
    message(FATAL_ERROR "Wine's DLLs (${system_dlls}) tell Windows' own from missing ones")
endif()
install(CODE "
    set(binaries \"\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:kavrel>\" ${plugin_files})
    set(dll_folders ${dll_folders})
    set(system_dlls ${system_dlls})
    set(objdump ${CMAKE_OBJDUMP})
    set(strip ${CMAKE_STRIP})
    set(destination \"\${CMAKE_INSTALL_PREFIX}\")
    include(${CMAKE_CURRENT_LIST_DIR}/windows_dlls.cmake)
")

# Node.js and the bridge: its scripts as the build laid them out, and its packages as real files
# (the build tree's node_modules is a link to the Linux ones; npm's .bin links are never run).
install(PROGRAMS ${KAVREL_WINDOWS_NODE} DESTINATION .)
install(DIRECTORY ${CMAKE_BINARY_DIR}/whatsapp-bridge/ DESTINATION whatsapp-bridge
        PATTERN node_modules EXCLUDE)
install(DIRECTORY ${KAVREL_WINDOWS_BRIDGE_MODULES}/ DESTINATION whatsapp-bridge/node_modules
        PATTERN .bin EXCLUDE)
# What the bridge never loads at run time stays out of the folder: type declarations and other
# TypeScript sources, source maps and the packages' documents. Every licence file stays, whatever
# its extension.
install(CODE [[
    set(modules "${CMAKE_INSTALL_PREFIX}/whatsapp-bridge/node_modules")
    file(GLOB_RECURSE unused LIST_DIRECTORIES false
         "${modules}/*.ts" "${modules}/*.mts" "${modules}/*.cts" "${modules}/*.map"
         "${modules}/*.md" "${modules}/*.markdown")
    list(FILTER unused EXCLUDE REGEX "/([Ll][Ii][Cc][Ee][Nn][CcSs][Ee]|[Cc][Oo][Pp][Yy][Ii][Nn][Gg]|[Nn][Oo][Tt][Ii][Cc][Ee])[^/]*$")
    list(LENGTH unused count)
    file(REMOVE ${unused})
    # A folder that held nothing else goes too, and so does its parent once empty.
    foreach(file ${unused})
        get_filename_component(folder "${file}" DIRECTORY)
        while(IS_DIRECTORY "${folder}" AND NOT folder STREQUAL modules)
            file(GLOB left "${folder}/*" "${folder}/.*")
            if(left)
                break()
            endif()
            file(REMOVE_RECURSE "${folder}")
            get_filename_component(folder "${folder}" DIRECTORY)
        endwhile()
    endforeach()
    message(STATUS "Left out of the bridge's packages: ${count} files of types, maps and documents")
]])

# The installer's names, from the same variables as the program's: installer.nsi includes the
# generated file, which makensis is given as NAMES.
configure_file(${CMAKE_CURRENT_LIST_DIR}/names.nsh.in ${CMAKE_BINARY_DIR}/generated/names.nsh @ONLY)
