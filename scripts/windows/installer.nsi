; Per-user installer of Velmora Companion: no administrator rights, into the user's own programs
; folder, because the program writes its overlay files beside itself. x64 like the program itself.
; makensis -DVERSION=... -DSOURCE_DIR=... -DFILE_LIST=... -DOUT_FILE=... installer.nsi
; FILE_LIST is written by scripts/windows/installer-files: the package's files, to install and to
; remove one by one, and the files older packages shipped and this one does not, which an upgrade
; deletes. It installs only into an empty folder or over an installation of its own, so it never
; replaces another program's file.
;
; /RUN (the program's one-click update passes it with /S): when setup ends, start the program from
; the install folder: the new one after an install, and the copy that is still there after a failed
; one (with "--installer-exit N"), so that it can tell the user why nothing changed.
;
; Exit codes:
;   0  installed
;   1  the user cancelled
;   2  refused: the folder holds files that are not an installation of this program (silent runs)
;   3  the files could not be written; what was there before may be partly replaced
;   4  the running program would not close (silent runs)
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!ifdef UNINSTALLER_FINALIZE
    !uninstfinalize `${UNINSTALLER_FINALIZE}`
!endif
!include "${FILE_LIST}"

!define APP_NAME "Velmora Companion"
!define EXE_NAME "velmora-companion.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoraCompanion"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; Written into every installation: how setup knows a folder as one of its own.
!define INSTALL_MARK "velmora-install.ini"
; The program holds this mutex, followed by the user's name, while it runs.
!define RUNNING_MARK "Local\VelmoraCompanion-Running-"
; The one name that every user's copy held before the mark was per user: an upgrade from such a
; version must still find it running.
!define SHARED_RUNNING_MARK "VelmoraCompanionRunning"
; The program closes when this event, followed by the user's name, is set.
!define CLOSE_EVENT "Local\VelmoraCompanion-Close-"

; 1 when /RUN was given.
Var RunAfter

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${SOURCE_DIR}\logo.ico"
UninstallIcon "${SOURCE_DIR}\logo.ico"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP_NAME} installer"
VIAddVersionKey "LegalCopyright" "Velmora"
; The installer's own mark, which the program's resource lacks: one-click update runs nothing else.
VIAddVersionKey "VelmoraInstaller" "${APP_NAME}"

Page directory "" "" CheckFolderOnLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Closes a running copy the way its own close does (so that it writes its settings) before any file
; is touched, with the user's leave; silent runs close it without asking. Quits when the user says no
; or the program will not end.
!macro CLOSE_RUNNING_COPY un
; Sets the event on which the program waits for a close request, whatever its window shows or
; hides; $0 is 1 when there was one to set (older versions have none).
Function ${un}SetCloseEvent
    Push $1
    Push $2
    StrCpy $0 0
    System::Call 'advapi32::GetUserNameW(w .r1, *i ${NSIS_MAX_STRLEN}) i .r2'
    ${If} $2 <> 0
        System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "${CLOSE_EVENT}$1") p.r1'
        ${If} $1 P<> 0
            System::Call 'kernel32::SetEvent(p r1)'
            System::Call 'kernel32::CloseHandle(p r1)'
            StrCpy $0 1
        ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
FunctionEnd

; $0 is 1 when this user's copy runs (or a copy from before the per-user mark), else 0.
Function ${un}IsRunning
    Push $1
    Push $2
    StrCpy $0 0
    System::Call 'advapi32::GetUserNameW(w .r1, *i ${NSIS_MAX_STRLEN}) i .r2'
    ${If} $2 <> 0
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MARK}$1") p.r2'
        ${If} $2 P<> 0
            System::Call 'kernel32::CloseHandle(p r2)'
            StrCpy $0 1
        ${EndIf}
    ${EndIf}
    ${If} $0 = 0
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${SHARED_RUNNING_MARK}") p.r2'
        ${If} $2 P<> 0
            System::Call 'kernel32::CloseHandle(p r2)'
            StrCpy $0 1
        ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
FunctionEnd

Function ${un}CloseRunningCopy
    Push $0
    Push $1
    Push $2
    ; $1 counts quarter seconds; $2 is 1 once the program took the request through its event.
    StrCpy $1 0
    StrCpy $2 0
    ${Do}
        Call ${un}IsRunning
        ${If} $0 = 0
            ${Break}
        ${EndIf}
        ${If} $1 = 0
            MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${APP_NAME} is running. It will be closed (its settings are saved) before setup goes on." /SD IDOK IDOK close_it
            Quit
            close_it:
        ${EndIf}
        ${If} $2 = 0
            Call ${un}SetCloseEvent
            StrCpy $2 $0
            ; No event (an older version, or one still starting): the window system's close
            ; request, every 2 s, so that windows made meanwhile get it too.
            IntOp $0 $1 % 8
            ${If} $2 = 0
            ${AndIf} $0 = 0
                nsExec::Exec 'taskkill /im ${EXE_NAME}'
                Pop $0
            ${EndIf}
        ${ElseIf} $1 = 40
            ; Asked through the event 10 s ago and still running: the window system's request.
            nsExec::Exec 'taskkill /im ${EXE_NAME}'
            Pop $0
        ${EndIf}
        ${If} $1 >= 80
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} is still running. Close it, then click Retry." /SD IDCANCEL IDRETRY retry
            SetErrorLevel 4
            Quit
            retry:
            StrCpy $1 0
            StrCpy $2 0
            ${Continue}
        ${EndIf}
        Sleep 250
        IntOp $1 $1 + 1
    ${Loop}
    Pop $2
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_COPY ""
!insertmacro CLOSE_RUNNING_COPY "un."

Function .onInit
    SetShellVarContext current
    StrCpy $RunAfter 0
    Push $0
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/RUN" $0
    ${IfNot} ${Errors}
        StrCpy $RunAfter 1
    ${EndIf}
    Pop $0
    Call RefuseForeignFolderSilently
FunctionEnd

; With /RUN, starts the program in the install folder when there is one, adding $0 (the options).
Function StartProgramAfter
    ${If} $RunAfter = 1
    ${AndIf} ${FileExists} "$INSTDIR\${EXE_NAME}"
        Exec '"$INSTDIR\${EXE_NAME}"$0'
    ${EndIf}
FunctionEnd

Function .onInstSuccess
    Push $0
    StrCpy $0 ""
    Call StartProgramAfter
    Pop $0
FunctionEnd

Function .onInstFailed
    SetErrorLevel 3
    Push $0
    StrCpy $0 " --installer-exit 3"
    Call StartProgramAfter
    Pop $0
FunctionEnd

; Sets $0 to 1 when setup may install into $INSTDIR: it does not exist or is empty, or it is an
; installation of this program (its mark, or one from before the mark: the uninstall entry names
; the folder and the program is there); else to 0.
Function IsOwnFolder
    Push $1
    Push $2
    StrCpy $0 1
    ${IfNot} ${FileExists} "$INSTDIR\${INSTALL_MARK}"
        ClearErrors
        FindFirst $1 $2 "$INSTDIR\*"
        ${DoUntil} ${Errors}
            ${If} $2 != "."
            ${AndIf} $2 != ".."
                StrCpy $0 0
                ${Break}
            ${EndIf}
            FindNext $1 $2
        ${Loop}
        FindClose $1
        ${If} $0 = 0
            ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
            ; StrCmp compares without regard to letter case, as Windows compares paths.
            ${If} $1 == $INSTDIR
            ${AndIf} ${FileExists} "$INSTDIR\${EXE_NAME}"
                StrCpy $0 1
            ${EndIf}
        ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
FunctionEnd

!define FOREIGN_FOLDER_TEXT "$INSTDIR holds files that are not an installation of ${APP_NAME}. Setup installs only into an empty folder or over an earlier installation, so that it never replaces another program's files.$\r$\n$\r$\nChoose another folder, such as $INSTDIR\${APP_NAME}."

; The directory page: a folder of another program's is refused there, and the page stays.
Function CheckFolderOnLeave
    Push $0
    Call IsOwnFolder
    ${If} $0 = 0
        Pop $0
        MessageBox MB_OK|MB_ICONEXCLAMATION "${FOREIGN_FOLDER_TEXT}"
        Abort
    ${EndIf}
    Pop $0
FunctionEnd

; A silent run has no page to go back to: it ends, with exit code 2, before touching anything.
Function RefuseForeignFolderSilently
    ${If} ${Silent}
        Push $0
        Call IsOwnFolder
        ${If} $0 = 0
            SetErrorLevel 2
            StrCpy $0 " --installer-exit 2"
            Call StartProgramAfter
            Quit
        ${EndIf}
        Pop $0
    ${EndIf}
FunctionEnd

Section "Install"
    SetShellVarContext current
    Call CloseRunningCopy
    ; Marked first, so that a run that stops half-way can be run again over its own files.
    CreateDirectory "$INSTDIR"
    WriteINIStr "$INSTDIR\${INSTALL_MARK}" "Installation" "Version" "${VERSION}"
    ; An upgrade deletes what older packages shipped and this one does not; it replaces the package's
    ; own files; the overlay files (*.txt) stay as they are.
    !insertmacro VELMORA_DELETE_RETIRED_FILES
    ClearErrors
    !insertmacro VELMORA_INSTALL_FILES
    ${If} ${Errors}
        ; A file that could not be replaced: no entry names a version that is not there.
        Abort
    ${EndIf}
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\logo.ico"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Velmora"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\logo.ico"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

; Removes the "Start with Windows" value when it starts the program in this folder; one naming
; another copy is that copy's business.
Function un.RemoveRunValue
    Push $0
    Push $1
    Push $2
    ClearErrors
    ReadRegStr $0 HKCU "${RUN_KEY}" "${APP_NAME}"
    ${IfNot} ${Errors}
        ; The value is the quoted path of the program followed by its option.
        StrCpy $1 $0 1
        ${If} $1 == '"'
            StrCpy $0 $0 "" 1
        ${EndIf}
        StrLen $2 "$INSTDIR\"
        StrCpy $1 $0 $2
        ; StrCmp compares without regard to letter case, as Windows compares paths.
        ${If} $1 == "$INSTDIR\"
            DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
            DeleteRegValue HKCU "${APPROVED_KEY}" "${APP_NAME}"
        ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; Removes the uninstall entry and the Start-menu shortcut when they are this folder's: an old copy in
; another folder, uninstalled, leaves those of the copy installed since alone.
Function un.RemoveOwnEntry
    Push $0
    ClearErrors
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ; StrCmp compares without regard to letter case, as Windows compares paths.
    ${If} ${Errors}
    ${OrIf} $0 == $INSTDIR
        Delete "$SMPROGRAMS\${APP_NAME}.lnk"
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
    Pop $0
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    Call un.CloseRunningCopy
    ; Only the package's files go, then the folder if nothing else is left in it; settings and the
    ; outbox in %APPDATA%\Velmora stay.
    Call un.RemoveOwnEntry
    Call un.RemoveRunValue
    !insertmacro VELMORA_DELETE_FILES
    ; The overlay files, and the temporary copy of one that an ended program may have left.
    !macro DELETE_OVERLAY_FILE name
        Delete "$INSTDIR\${name}"
        Delete "$INSTDIR\${name}.tmp"
    !macroend
    !insertmacro DELETE_OVERLAY_FILE "Velmora_TotalPoints.txt"
    !insertmacro DELETE_OVERLAY_FILE "Velmora_PointsToday.txt"
    !insertmacro DELETE_OVERLAY_FILE "Velmora_WorldRecords.txt"
    !insertmacro DELETE_OVERLAY_FILE "Velmora_AvgPointsPerRace.txt"
    Delete "$INSTDIR\uninstall.exe"
    Delete "$INSTDIR\${INSTALL_MARK}"
    RMDir "$INSTDIR"
SectionEnd
