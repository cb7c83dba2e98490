# Installs every DLL that the given Windows programs and modules import, and the DLLs those
# import in turn, read from their PE import tables with objdump. Run at install time with:
#   binaries      the installed files to start from
#   dll_folders   where the DLLs are looked for, in this order
#   system_dlls   a folder holding Windows' own DLLs (here Wine's), which are never shipped
#   objdump       the cross objdump
#   destination   where the DLLs go
#   strip         the cross strip, run on each DLL when the install strips (`--strip`)
# A DLL found nowhere that Windows does not provide itself fails the install.

# The name as the import table writes it; Windows matches names without regard to case.
function(find_dll name result)
    string(TOLOWER "${name}" wanted)
    foreach(folder ${dll_folders})
        file(GLOB candidates "${folder}/*.dll" "${folder}/*.DLL")
        foreach(candidate ${candidates})
            get_filename_component(file_name "${candidate}" NAME)
            string(TOLOWER "${file_name}" file_name)
            if(file_name STREQUAL wanted)
                set(${result} "${candidate}" PARENT_SCOPE)
                return()
            endif()
        endforeach()
    endforeach()
    set(${result} "" PARENT_SCOPE)
endfunction()

set(queue ${binaries})
set(seen)
while(queue)
    list(POP_FRONT queue binary)
    execute_process(COMMAND ${objdump} -p "${binary}" OUTPUT_VARIABLE headers
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${objdump} cannot read ${binary}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
    foreach(import ${imports})
        string(REGEX REPLACE "^DLL Name: " "" name "${import}")
        string(STRIP "${name}" name)
        string(TOLOWER "${name}" key)
        list(FIND seen "${key}" index)
        if(NOT index EQUAL -1)
            continue()
        endif()
        list(APPEND seen "${key}")
        find_dll("${name}" found)
        if(found)
            file(INSTALL "${found}" DESTINATION "${destination}")
            get_filename_component(file_name "${found}" NAME)
            if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND ${strip} --strip-unneeded "${destination}/${file_name}")
            endif()
            list(APPEND queue "${destination}/${file_name}")
        elseif(NOT key MATCHES "^(api|ext)-ms-" AND NOT EXISTS "${system_dlls}/${key}")
            message(FATAL_ERROR "${name}, imported by ${binary}, was neither built nor is it "
                                "part of Windows")
        endif()
    endforeach()
endwhile()
