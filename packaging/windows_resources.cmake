# kavrel.exe's icon, version information and manifest: a resource script configured from the
# project's version, compiled by the cross windres.
enable_language(RC)
set(publisher "${site_name}" CACHE STRING "Publisher named in the program's version information and the Apps entry")

set(version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
    if(PROJECT_VERSION_${part} STREQUAL "")
        list(APPEND version_parts 0)
    else()
        list(APPEND version_parts ${PROJECT_VERSION_${part}})
    endif()
endforeach()
list(JOIN version_parts "," KAVREL_VERSION_COMMAS)
list(JOIN version_parts "." KAVREL_VERSION_DOTS)
set(KAVREL_ICON ${CMAKE_SOURCE_DIR}/assets/app.ico)
set(KAVREL_MANIFEST ${CMAKE_BINARY_DIR}/generated/kavrel.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavrel.manifest.in ${KAVREL_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavrel.rc.in ${CMAKE_BINARY_DIR}/generated/kavrel.rc @ONLY)
target_sources(kavrel PRIVATE ${CMAKE_BINARY_DIR}/generated/kavrel.rc)
# windres does not see through the script to the files it embeds.
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/kavrel.rc PROPERTIES
    OBJECT_DEPENDS "${KAVREL_ICON};${KAVREL_MANIFEST}")
