; The per-user installer: the folder laid out by `cmake --install` goes to
; %LOCALAPPDATA%\Programs\Kavrel, with a Start-menu shortcut and an entry in the user's list of
; installed programs; no administrator rights are asked for.
; makensis -DVERSION=<version> -DPUBLISHER=<publisher> -DFOLDER=<installed folder>
;          -DOUTFILE=<setup.exe> -DNAMES=<the build's generated/names.nsh> installer.nsi

; A 64-bit installer for a 64-bit program (its Unicode strings are implied).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include "${NAMES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The program's own names for what it leaves in the user's account: the autostart value under the
; Run key and the data directory under %LOCALAPPDATA%.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "${SITE_NAME}"
!define DATA_FOLDER "$LOCALAPPDATA\${SITE_NAME}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
Icon "${FOLDER}\assets\app.ico"
UninstallIcon "${FOLDER}\assets\app.ico"
BrandingText "${PRODUCT} ${VERSION}"

!define MUI_ICON "${FOLDER}\assets\app.ico"
!define MUI_UNICON "${FOLDER}\assets\app.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\kavrel.exe"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"
; The only page that shows a size is the uninstaller's choice of what to remove: there the sizes
; are what goes (set in un.onInit), not what an installation needs.
SpaceTexts "Освободится на диске: "

; Files in use cannot be replaced or removed safely, and a worker stopped half-way through a send
; loses its outcome: the program and its Node.js bridge must have ended first. A running
; executable cannot be opened for writing, which tells whether it runs. The buttons are Windows'
; own, named in the system's language, so the text names none of them.
!define RUNNING_TEXT "Kavrel запущен. Закройте его: меню значка Kavrel в области уведомлений, «Завершить работу»,"

!macro IN_USE file
    ${If} $1 == ""
    ${AndIf} ${FileExists} "$INSTDIR\${file}"
        ClearErrors
        FileOpen $0 "$INSTDIR\${file}" a
        ${If} ${Errors}
            StrCpy $1 "${file}"
        ${Else}
            FileClose $0
        ${EndIf}
    ${EndIf}
!macroend

!macro WAIT_UNTIL_CLOSED un
Function ${un}WaitUntilClosed
    check:
        StrCpy $1 ""
        !insertmacro IN_USE kavrel.exe
        !insertmacro IN_USE node.exe
        StrCmp $1 "" 0 +2
        Return
        IfSilent refuse
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${RUNNING_TEXT} затем повторите попытку." \
            IDRETRY check
    refuse:
        Abort "${RUNNING_TEXT} затем запустите установку снова."
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED ""
!insertmacro WAIT_UNTIL_CLOSED "un."

Function .onInit
    ; Whatever /D= named, the files go into a folder of their own, which the uninstaller then
    ; removes whole without touching anything beside it.
    ${GetFileName} "$INSTDIR" $0
    ${If} $0 != "${PRODUCT}"
        StrCpy $INSTDIR "$INSTDIR\${PRODUCT}"
    ${EndIf}
FunctionEnd

Section "${PRODUCT}"
    SetShellVarContext current
    Call WaitUntilClosed
    ; An earlier version's files go first, so none of them is left beside the new ones.
    RMDir /r "$INSTDIR"
    SetOutPath "$INSTDIR"
    File /r "${FOLDER}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\kavrel.exe" "" "$INSTDIR\assets\app.ico"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\assets\app.ico"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "un.${PRODUCT}" UninstallProgram
    SectionIn RO
    SetShellVarContext current
    Call un.WaitUntilClosed
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    RMDir /r "$INSTDIR"
SectionEnd

; Off unless ticked: tokens, the journal of sends and the WhatsApp session outlive the program.
Section /o "un.Удалить данные (токены, журнал, сеанс WhatsApp)" UninstallData
    RMDir /r "${DATA_FOLDER}"
SectionEnd

Function un.onInit
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    SectionSetSize ${UninstallProgram} $0
    ${GetSize} "${DATA_FOLDER}" "/S=0K" $0 $1 $2
    SectionSetSize ${UninstallData} $0
FunctionEnd
