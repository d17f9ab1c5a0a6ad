; Per-user installer of Velmora Companion: no administrator rights, into the user's own programs
; folder, because the program writes its overlay files beside itself. x64 like the program itself.
; makensis -DVERSION=... -DSOURCE_DIR=... -DFILE_LIST=... -DOUT_FILE=... installer.nsi
; FILE_LIST is written by scripts/windows/installer-files: the package's files with the size and
; SHA-256 of each, and the files older packages shipped and this one does not, which an upgrade
; deletes. Each installation keeps a record of what it wrote (velmora-install.ini); upgrade and
; uninstall replace or delete only a file that still matches that record or this package, so they
; never replace or delete another program's file, whatever the folder holds.
;
; /RUN (the program's one-click update passes it with /S): when setup ends, start the program from
; the install folder: the new one after an install, and the copy that is still there after a failed
; one (with "--installer-exit N"), so that it can tell the user why nothing changed.
; /D=FOLDER: the last argument, unquoted, a full path with backslashes (spaces allowed).
;
; Exit codes:
;   0  installed
;   1  the user cancelled
;   2  refused, nothing touched (silent runs): the folder holds files that are not this program's,
;      or /D= names no folder setup can use (relative, forward slashes, quoted, a drive's root, a file)
;   3  the files could not be written; the folder is as it was before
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
            !if "${un}" == ""
                ; The one-click update closed its window waiting for this: it must hear why.
                StrCpy $0 " --installer-exit 4"
                Call StartProgramAfter
            !endif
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

; The new files are extracted here first, and the files they replace moved here, inside the program
; folder (one volume, so that each move is a rename): a failed swap puts every old file back.
!define STAGE_NEW "velmora-setup.new"
!define STAGE_OLD "velmora-setup.old"
; The size and SHA-256 of each file of this package, looked up by its path.
!define KNOWN_FILES "$PLUGINSDIR\known-files.ini"

; 1 when the folder holds no installation record but a program of ours (an unzipped copy, or an
; installation from before the record): its package files count as ours.
Var Vouched
; 1 once a file claimed by the package is found not to be ours; 1 once one matches the record.
Var ClaimFailed
Var RecordMatched
; 1 once a file could not be swapped in.
Var SwapFailed

!macro KNOWN_FILE rel digest
    WriteINIStr "${KNOWN_FILES}" "Files" "${rel}" "${digest}"
!macroend

; Functions that both the installer and the uninstaller need.
!macro SHARED_FUNCTIONS un
; $R1 = "size sha256" of the file $R0, or "" when it cannot be read. Windows' own hash (CryptoAPI):
; no plug-in to fetch, and the same SHA-256 that scripts/windows/installer-files writes.
Function ${un}FileDigest
    Push $R2
    Push $R3
    Push $R4
    Push $R5
    Push $R6
    Push $R7
    Push $R8
    Push $R9
    StrCpy $R1 ""
    ; Shared every way: a running program or a text source may hold the file open.
    System::Call 'kernel32::CreateFileW(w R0, i 0x80000000, i 7, p 0, i 3, i 0, p 0) p.R2'
    ${If} $R2 P<> -1
        System::Call 'advapi32::CryptAcquireContextW(*p .R3, p 0, p 0, i 24, i 0xF0000000) i.R4'
        ${If} $R4 <> 0
            System::Call 'advapi32::CryptCreateHash(p R3, i 0x800C, p 0, i 0, *p .R5) i.R4'
            ${If} $R4 <> 0
                System::Alloc 1048576
                Pop $R6
                StrCpy $R9 0
                ${Do}
                    System::Call 'kernel32::ReadFile(p R2, p R6, i 1048576, *i .R7, p 0) i.R4'
                    ${If} $R4 = 0
                        StrCpy $R9 -1
                        ${Break}
                    ${EndIf}
                    ${If} $R7 = 0
                        ${Break}
                    ${EndIf}
                    System::Call 'advapi32::CryptHashData(p R5, p R6, i R7, i 0) i.R4'
                    ${If} $R4 = 0
                        StrCpy $R9 -1
                        ${Break}
                    ${EndIf}
                    IntOp $R9 $R9 + $R7
                ${Loop}
                ${If} $R9 >= 0
                    System::Call 'advapi32::CryptGetHashParam(p R5, i 2, p R6, *i 32, i 0) i.R4'
                    ${If} $R4 <> 0
                        StrCpy $R1 "$R9 "
                        StrCpy $R7 0
                        ${Do}
                            IntPtrOp $R8 $R6 + $R7
                            System::Call '*$R8(&i1 .R4)'
                            IntOp $R4 $R4 & 0xFF
                            IntFmt $R4 "%02x" $R4
                            StrCpy $R1 "$R1$R4"
                            IntOp $R7 $R7 + 1
                        ${LoopUntil} $R7 >= 32
                    ${EndIf}
                ${EndIf}
                System::Free $R6
                System::Call 'advapi32::CryptDestroyHash(p R5)'
            ${EndIf}
            System::Call 'advapi32::CryptReleaseContext(p R3, i 0)'
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p R2)'
    ${EndIf}
    Pop $R9
    Pop $R8
    Pop $R7
    Pop $R6
    Pop $R5
    Pop $R4
    Pop $R3
    Pop $R2
FunctionEnd

; $R1 = the ProductName in the version resource of the file $R0, or "".
Function ${un}ProductNameOf
    Push $R2
    Push $R3
    Push $R4
    Push $R5
    Push $R6
    Push $R7
    StrCpy $R1 ""
    System::Call 'version::GetFileVersionInfoSizeW(w R0, p 0) i.R2'
    ${If} $R2 > 0
        System::Alloc $R2
        Pop $R3
        System::Call 'version::GetFileVersionInfoW(w R0, i 0, i R2, p R3) i.R4'
        ${If} $R4 <> 0
            System::Call 'version::VerQueryValueW(p R3, w "\VarFileInfo\Translation", *p .R5, *i .R6) i.R4'
            ${If} $R4 <> 0
            ${AndIf} $R6 >= 4
                System::Call '*$R5(&i2 .R6, &i2 .R7)'
                IntOp $R6 $R6 & 0xFFFF
                IntOp $R7 $R7 & 0xFFFF
                IntFmt $R6 "%04x" $R6
                IntFmt $R7 "%04x" $R7
                System::Call 'version::VerQueryValueW(p R3, w "\StringFileInfo\$R6$R7\ProductName", *p .R5, *i .R6) i.R4'
                ${If} $R4 <> 0
                ${AndIf} $R6 > 0
                    System::Call 'kernel32::lstrcpynW(w .R1, p R5, i ${NSIS_MAX_STRLEN})'
                ${EndIf}
            ${EndIf}
        ${EndIf}
        System::Free $R3
    ${EndIf}
    Pop $R7
    Pop $R6
    Pop $R5
    Pop $R4
    Pop $R3
    Pop $R2
FunctionEnd

; $R2 = where $R1 first starts in $R0 (0 for the first character, letter case counts), or -1.
Function ${un}IndexOf
    Push $R3
    Push $R4
    Push $R5
    StrLen $R3 $R1
    StrLen $R4 $R0
    StrCpy $R2 0
    ${Do}
        IntOp $R5 $R2 + $R3
        ${If} $R5 > $R4
            StrCpy $R2 -1
            ${Break}
        ${EndIf}
        StrCpy $R5 $R0 $R3 $R2
        ${If} $R5 S== $R1
            ${Break}
        ${EndIf}
        IntOp $R2 $R2 + 1
    ${Loop}
    Pop $R5
    Pop $R4
    Pop $R3
FunctionEnd

; $0 in, $0 out: the full path (no ".", "..", doubled backslash nor final backslash), long names.
; Paths are compared only in this form: as typed they name one folder in many ways.
Function ${un}NormalizePath
    Push $1
    Push $2
    Push $R0
    Push $R1
    Push $R2
    System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i.r2'
    ${If} $2 > 0
    ${AndIf} $2 < ${NSIS_MAX_STRLEN}
        StrCpy $0 $1
    ${EndIf}
    System::Call 'kernel32::GetLongPathNameW(w r0, w .r1, i ${NSIS_MAX_STRLEN}) i.r2'
    ${If} $2 > 0
    ${AndIf} $2 < ${NSIS_MAX_STRLEN}
        StrCpy $0 $1
    ${EndIf}
    ; Not every GetFullPathNameW folds a doubled backslash; the first two of a network path stay.
    StrCpy $R1 "\\"
    ${Do}
        StrCpy $R0 $0 "" 1
        Call ${un}IndexOf
        ${If} $R2 < 0
            ${Break}
        ${EndIf}
        IntOp $R2 $R2 + 1
        StrCpy $1 $0 $R2
        IntOp $R2 $R2 + 1
        StrCpy $2 $0 "" $R2
        StrCpy $0 "$1$2"
    ${Loop}
    StrLen $1 $0
    ${If} $1 > 3
        StrCpy $2 $0 1 -1
        ${If} $2 == "\"
            StrCpy $0 $0 -1
        ${EndIf}
    ${EndIf}
    Pop $R2
    Pop $R1
    Pop $R0
    Pop $2
    Pop $1
FunctionEnd

Function ${un}NormalizeInstDir
    Push $0
    StrCpy $0 $INSTDIR
    Call ${un}NormalizePath
    StrCpy $INSTDIR $0
    Pop $0
FunctionEnd

Function ${un}WriteKnownFiles
    InitPluginsDir
    !insertmacro VELMORA_PACKAGE_FILES KNOWN_FILE
FunctionEnd

; $0 = 1 when setup may replace or delete the file at the path on the stack (inside the folder): it
; is not there, or it is byte for byte what the installation record or this package says, or the
; folder's own program vouches for it; else 0. $RecordMatched becomes 1 when the record named it.
Function ${un}OursToTouch
    Exch $R3
    Push $R0
    Push $R1
    Push $R2
    StrCpy $0 1
    ${If} ${FileExists} "$INSTDIR\$R3"
        StrCpy $0 0
        StrCpy $R0 "$INSTDIR\$R3"
        Call ${un}FileDigest
        ClearErrors
        ReadINIStr $R2 "$INSTDIR\${INSTALL_MARK}" "Files" $R3
        ${If} $R1 != ""
        ${AndIf} $R1 == $R2
            StrCpy $0 1
            StrCpy $RecordMatched 1
        ${Else}
            ReadINIStr $R2 "${KNOWN_FILES}" "Files" $R3
            ${If} $R1 != ""
            ${AndIf} $R1 == $R2
                StrCpy $0 1
            ${ElseIf} $R3 == "uninstall.exe"
                ; Never in the package, so no unzipped copy holds one: it must say it is ours.
                Call ${un}ProductNameOf
                ${If} $R1 S== "${APP_NAME}"
                    StrCpy $0 1
                ${EndIf}
            ${ElseIf} $Vouched = 1
                StrCpy $0 1
            ${EndIf}
        ${EndIf}
    ${EndIf}
    Pop $R2
    Pop $R1
    Pop $R0
    Pop $R3
FunctionEnd
!macroend
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

Function .onInit
    SetShellVarContext current
    StrCpy $RunAfter 0
    StrCpy $Vouched 0
    Push $0
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/RUN" $0
    ${IfNot} ${Errors}
        StrCpy $RunAfter 1
    ${EndIf}
    Pop $0
    Call WriteKnownFiles
    Call RefuseUnusableFolderSilently
    Call NormalizeInstDir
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

; A silent run takes the folder from the raw command line, as NSIS reads it (" /D=" to the end):
; where NSIS would quietly fall back to the default folder, setup refuses with exit code 2 instead.
Function RefuseUnusableFolderSilently
    ${IfNot} ${Silent}
        Return
    ${EndIf}
    Push $0
    Push $1
    Push $2
    Push $3
    Push $R0
    Push $R1
    Push $R2
    System::Call 'kernel32::GetCommandLineW() w.r0'
    StrCpy $R0 $0
    StrCpy $R1 "/D="
    Call IndexOf
    ${If} $R2 >= 0
        ; $3: 1 when refused.
        StrCpy $3 0
        ${If} $R2 > 0
            IntOp $1 $R2 - 1
            StrCpy $1 $0 1 $1
            ; Quoted ("/D=...): NSIS does not take it.
            ${If} $1 != " "
                StrCpy $3 1
            ${EndIf}
        ${EndIf}
        IntOp $R2 $R2 + 3
        StrCpy $0 $0 "" $R2
        ; A full path from a drive letter, without forward slash, quote or wildcard.
        StrCpy $R1 $0 1
        StrCpy $R0 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
        Call IndexOf
        StrCpy $1 $0 2 1
        ${If} $R1 == ""
        ${OrIf} $R2 < 0
        ${OrIf} $1 != ":\"
            StrCpy $3 1
        ${EndIf}
        StrCpy $R0 $0 "" 2
        StrCpy $2 0
        ${Do}
            StrCpy $R1 '/"*?<>|:' 1 $2
            ${If} $R1 == ""
                ${Break}
            ${EndIf}
            Call IndexOf
            ${If} $R2 >= 0
                StrCpy $3 1
            ${EndIf}
            IntOp $2 $2 + 1
        ${Loop}
        ${If} $3 = 0
            Call NormalizePath
            StrLen $1 $0
            ; A drive's root (also as "C:\.."), or a file.
            ${If} $1 <= 3
                StrCpy $3 1
            ${ElseIf} ${FileExists} "$0"
            ${AndIfNot} ${FileExists} "$0\*.*"
                StrCpy $3 1
            ${EndIf}
        ${EndIf}
        ${If} $3 = 1
            SetErrorLevel 2
            Quit
        ${EndIf}
        StrCpy $INSTDIR $0
    ${EndIf}
    Pop $R2
    Pop $R1
    Pop $R0
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

!macro CLAIM_FILE rel digest
    Push "${rel}"
    Call ClaimOne
!macroend
!macro CLAIM_RETIRED rel
    Push "${rel}"
    Call ClaimOne
!macroend
Function ClaimOne
    Push $0
    Exch
    Call OursToTouch
    ${If} $0 = 0
        StrCpy $ClaimFailed 1
    ${EndIf}
    Pop $0
FunctionEnd

; Sets $0 to 1 when setup may install into $INSTDIR, else to 0. It may when the folder is missing or
; holds only files any folder may hold (desktop.ini, Thumbs.db, the overlay files a previous
; uninstall left); or when every file it would replace or delete is ours, and the record names at
; least one of them (the record alone makes no folder ours); or, with no record, when our program is
; there (its version resource names us: an unzipped copy or an installation from before the record).
Function IsOwnFolder
    Push $1
    Push $2
    Push $R0
    Push $R1
    StrCpy $0 1
    StrCpy $Vouched 0
    ClearErrors
    FindFirst $1 $2 "$INSTDIR\*"
    ${DoUntil} ${Errors}
        ${Switch} $2
            ${Case} "."
            ${Case} ".."
            ${Case} "desktop.ini"
            ${Case} "Thumbs.db"
            ${Case} "Velmora_TotalPoints.txt"
            ${Case} "Velmora_PointsToday.txt"
            ${Case} "Velmora_WorldRecords.txt"
            ${Case} "Velmora_AvgPointsPerRace.txt"
            ${Case} "Velmora_TotalPoints.txt.tmp"
            ${Case} "Velmora_PointsToday.txt.tmp"
            ${Case} "Velmora_WorldRecords.txt.tmp"
            ${Case} "Velmora_AvgPointsPerRace.txt.tmp"
                ${Break}
            ${Default}
                StrCpy $0 0
        ${EndSwitch}
        ${If} $0 = 0
            ${Break}
        ${EndIf}
        FindNext $1 $2
    ${Loop}
    FindClose $1
    ${If} $0 = 0
        StrCpy $ClaimFailed 0
        StrCpy $RecordMatched 0
        ClearErrors
        ReadINIStr $1 "$INSTDIR\${INSTALL_MARK}" "Installation" "Digests"
        ${If} $1 == ""
            StrCpy $R0 "$INSTDIR\${EXE_NAME}"
            Call ProductNameOf
            ${If} $R1 S== "${APP_NAME}"
                StrCpy $Vouched 1
            ${EndIf}
        ${EndIf}
        !insertmacro VELMORA_PACKAGE_FILES CLAIM_FILE
        !insertmacro VELMORA_RETIRED_FILES CLAIM_RETIRED
        Push "uninstall.exe"
        Call ClaimOne
        ${If} $ClaimFailed = 0
        ${AndIf} $RecordMatched = 1
        ${OrIf} $Vouched = 1
            StrCpy $0 1
        ${EndIf}
        ${If} $ClaimFailed = 1
            StrCpy $0 0
        ${EndIf}
    ${EndIf}
    Pop $R1
    Pop $R0
    Pop $2
    Pop $1
FunctionEnd

!define FOREIGN_FOLDER_TEXT "$INSTDIR holds files that are not an installation of ${APP_NAME}. Setup installs only into an empty folder or over an earlier installation, so that it never replaces another program's files.$\r$\n$\r$\nChoose another folder, such as $INSTDIR\${APP_NAME}."

; The directory page: a folder of another program's is refused there, and the page stays.
Function CheckFolderOnLeave
    Call NormalizeInstDir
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
            ; Only a program that is ours: the folder may hold another one of the same name.
            Push $R0
            Push $R1
            StrCpy $R0 "$INSTDIR\${EXE_NAME}"
            Call ProductNameOf
            ${If} $R1 S== "${APP_NAME}"
                StrCpy $0 " --installer-exit 2"
                Call StartProgramAfter
            ${EndIf}
            Pop $R1
            Pop $R0
            Quit
        ${EndIf}
        Pop $0
    ${EndIf}
FunctionEnd

; Moves the file at the path on the stack aside into STAGE_OLD, and the new one from STAGE_NEW into
; its place; after a failure, does nothing more.
Function SwapIn
    Exch $R0
    Push $R1
    ${If} $SwapFailed = 0
        ${If} ${FileExists} "$INSTDIR\$R0"
            ${GetParent} "$INSTDIR\${STAGE_OLD}\$R0" $R1
            CreateDirectory $R1
            ClearErrors
            Rename "$INSTDIR\$R0" "$INSTDIR\${STAGE_OLD}\$R0"
            ${If} ${Errors}
                StrCpy $SwapFailed 1
            ${EndIf}
        ${EndIf}
        ${If} $SwapFailed = 0
            ${GetParent} "$INSTDIR\$R0" $R1
            CreateDirectory $R1
            ClearErrors
            Rename "$INSTDIR\${STAGE_NEW}\$R0" "$INSTDIR\$R0"
            ${If} ${Errors}
                StrCpy $SwapFailed 1
            ${EndIf}
        ${EndIf}
    ${EndIf}
    Pop $R1
    Pop $R0
FunctionEnd
!macro SWAP_IN rel digest
    Push "${rel}"
    Call SwapIn
!macroend

; Undoes SwapIn for the path on the stack: a new file that is in place (no longer staged) goes, and
; the old one comes back.
Function PutBack
    Exch $R0
    ${IfNot} ${FileExists} "$INSTDIR\${STAGE_NEW}\$R0"
        Delete "$INSTDIR\$R0"
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\${STAGE_OLD}\$R0"
        Rename "$INSTDIR\${STAGE_OLD}\$R0" "$INSTDIR\$R0"
    ${EndIf}
    Pop $R0
FunctionEnd
!macro PUT_BACK rel digest
    Push "${rel}"
    Call PutBack
!macroend
!macro REMOVE_EMPTY_DIR rel
    RMDir "$INSTDIR\${rel}"
!macroend

!macro RECORD_FILE rel digest
    WriteINIStr "$INSTDIR\${INSTALL_MARK}.new" "Files" "${rel}" "${digest}"
!macroend

Function RetireOne
    Exch $R0
    Push $0
    Push $R0
    Call OursToTouch
    ${If} $0 = 1
        Delete "$INSTDIR\$R0"
    ${EndIf}
    Pop $0
    Pop $R0
FunctionEnd
!macro RETIRE_FILE rel
    Push "${rel}"
    Call RetireOne
!macroend

Section "Install"
    SetShellVarContext current
    Call CloseRunningCopy
    ; Nothing in the folder changes until every new file is extracted beside it.
    CreateDirectory "$INSTDIR"
    RMDir /r "$INSTDIR\${STAGE_NEW}"
    RMDir /r "$INSTDIR\${STAGE_OLD}"
    ClearErrors
    !insertmacro VELMORA_INSTALL_FILES "$INSTDIR\${STAGE_NEW}"
    WriteUninstaller "$INSTDIR\${STAGE_NEW}\uninstall.exe"
    ; Out of the staging folder: a process cannot remove its working folder.
    SetOutPath "$TEMP"
    ${If} ${Errors}
        RMDir /r "$INSTDIR\${STAGE_NEW}"
        RMDir "$INSTDIR"
        Abort
    ${EndIf}
    Push $R0
    Push $R1
    StrCpy $R0 "$INSTDIR\${STAGE_NEW}\uninstall.exe"
    Call FileDigest
    StrCpy $R0 $R1
    Pop $R1
    ; Each old file moved aside, the new one moved in; a file that cannot be moved (held open by
    ; another program) puts every old file back: exit 3 leaves the installation as it was.
    StrCpy $SwapFailed 0
    !insertmacro VELMORA_PACKAGE_FILES SWAP_IN
    !insertmacro SWAP_IN "uninstall.exe" ""
    ${If} $SwapFailed = 1
        !insertmacro VELMORA_PACKAGE_FILES PUT_BACK
        !insertmacro PUT_BACK "uninstall.exe" ""
        RMDir /r "$INSTDIR\${STAGE_NEW}"
        RMDir /r "$INSTDIR\${STAGE_OLD}"
        !insertmacro VELMORA_PACKAGE_DIRS REMOVE_EMPTY_DIR
        RMDir "$INSTDIR"
        Pop $R0
        Abort
    ${EndIf}
    ; An upgrade deletes what older packages shipped and this one does not, when it is still what
    ; was installed; the overlay files (*.txt) stay as they are.
    !insertmacro VELMORA_RETIRED_FILES RETIRE_FILE
    !insertmacro VELMORA_RETIRED_DIRS REMOVE_EMPTY_DIR
    ; The record last: it names only files that are in place.
    Delete "$INSTDIR\${INSTALL_MARK}.new"
    WriteINIStr "$INSTDIR\${INSTALL_MARK}.new" "Installation" "Version" "${VERSION}"
    WriteINIStr "$INSTDIR\${INSTALL_MARK}.new" "Installation" "Digests" "size sha256"
    !insertmacro VELMORA_PACKAGE_FILES RECORD_FILE
    WriteINIStr "$INSTDIR\${INSTALL_MARK}.new" "Files" "uninstall.exe" $R0
    Pop $R0
    Delete "$INSTDIR\${INSTALL_MARK}"
    Rename "$INSTDIR\${INSTALL_MARK}.new" "$INSTDIR\${INSTALL_MARK}"
    ; An old file still held open stays behind; the next run clears it.
    RMDir /r "$INSTDIR\${STAGE_NEW}"
    RMDir /r "$INSTDIR\${STAGE_OLD}"
    SetOutPath "$INSTDIR"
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
    StrCpy $Vouched 0
    Call un.NormalizeInstDir
    Call un.WriteKnownFiles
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
    Push $1
    StrCpy $1 1
    ClearErrors
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${IfNot} ${Errors}
        ; Entries of older versions hold the folder as it was typed.
        Call un.NormalizePath
        ; StrCmp compares without regard to letter case, as Windows compares paths.
        ${If} $0 != $INSTDIR
            StrCpy $1 0
        ${EndIf}
    ${EndIf}
    ${If} $1 = 1
        Delete "$SMPROGRAMS\${APP_NAME}.lnk"
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
    Pop $1
    Pop $0
FunctionEnd

; Deletes the file at the path on the stack when it is still what this installation wrote.
Function un.DeleteOurs
    Exch $R0
    Push $0
    Push $R0
    Call un.OursToTouch
    ${If} $0 = 1
        Delete "$INSTDIR\$R0"
    ${EndIf}
    Pop $0
    Pop $R0
FunctionEnd
!macro UN_DELETE_FILE rel digest
    Push "${rel}"
    Call un.DeleteOurs
!macroend

Section "Uninstall"
    SetShellVarContext current
    Call un.CloseRunningCopy
    ; Only the package's files that are still as installed go, then the folder if nothing else is
    ; left in it; settings and the outbox in %APPDATA%\Velmora stay.
    Call un.RemoveOwnEntry
    Call un.RemoveRunValue
    !insertmacro VELMORA_PACKAGE_FILES UN_DELETE_FILE
    !insertmacro VELMORA_PACKAGE_DIRS REMOVE_EMPTY_DIR
    ; The overlay files, and the temporary copy of one that an ended program may have left.
    !macro DELETE_OVERLAY_FILE name
        Delete "$INSTDIR\${name}"
        Delete "$INSTDIR\${name}.tmp"
    !macroend
    !insertmacro DELETE_OVERLAY_FILE "Velmora_TotalPoints.txt"
    !insertmacro DELETE_OVERLAY_FILE "Velmora_PointsToday.txt"
    !insertmacro DELETE_OVERLAY_FILE "Velmora_WorldRecords.txt"
    !insertmacro DELETE_OVERLAY_FILE "Velmora_AvgPointsPerRace.txt"
    Push "uninstall.exe"
    Call un.DeleteOurs
    RMDir /r "$INSTDIR\${STAGE_NEW}"
    RMDir /r "$INSTDIR\${STAGE_OLD}"
    Delete "$INSTDIR\${INSTALL_MARK}"
    RMDir "$INSTDIR"
SectionEnd
