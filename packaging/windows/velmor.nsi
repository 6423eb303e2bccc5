; The Windows installer: the agent service and velmorctl, the service registered under the name
; the desktop program tells users to start ("VelmorClient"), and the TAP-Windows adapter the
; service takes as its virtual adapter, marked as ours, with the record (adapter.json) that names
; it. Running it again repairs or updates an installation and keeps the adapter it made.
;
;   Velmor-Setup-<version>.exe [--silent] [--auto-update | --manual-update]
;
; The service's update schedule starts it with "--silent" "--auto-update", the desktop program
; with "--manual-update"; both wait for it and take a non-zero exit code as a failed
; installation. Exit codes: 0 done, 1 a step failed, 2 not run as an administrator, 3 the
; TAP-Windows driver is not installed (we cannot ship it: it comes with the TAP-Windows package).
;
; Built by scripts/build-windows.sh:
;   makensis -DVERSION=0.8.8 -DPROGRAMS=<dir with the .exe files> -DOUTFILE=<installer> velmor.nsi

!ifndef VERSION | PROGRAMS | OUTFILE
  !error "VERSION, PROGRAMS and OUTFILE must be defined"
!endif

Unicode true
Target amd64-unicode
Name "Velmor ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velmor"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define SERVICE "VelmorClient"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmor"
; Where the TAP-Windows package records its folder; its driver and tapinstall.exe live below it.
!define TAP_KEY "Software\TAP-Windows"

Var DeviceDir
Var TapDir

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Stops with an exit code and a message (shown unless silent; always in the details log).
!macro Refuse CODE TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_ICONSTOP|MB_OK "${TEXT}" /SD IDOK
  SetErrorLevel ${CODE}
  Quit
!macroend

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "--silent" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; Runs a program hidden, waits for it, and refuses with its output when it fails.
!macro RunStep WHAT COMMAND
  nsExec::ExecToStack '${COMMAND}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    !insertmacro Refuse 1 "${WHAT} failed ($0): $1"
  ${EndIf}
!macroend

Section "Velmor"
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro Refuse 2 "Velmor must be installed by an administrator."
  ${EndIf}

  ReadRegStr $TapDir HKLM "${TAP_KEY}" ""
  ${If} $TapDir == ""
  ${OrIfNot} ${FileExists} "$TapDir\bin\tapinstall.exe"
    !insertmacro Refuse 3 "The TAP-Windows driver (tap0901) is not installed. Install the TAP-Windows package first, then run this installer again."
  ${EndIf}

  ; While this runs the desktop program keeps its window closed: the marker must exist (and
  ; stay younger than five minutes, far longer than an installation takes).
  StrCpy $DeviceDir "$APPDATA\Orvantis\device"
  CreateDirectory "$DeviceDir"
  FileOpen $2 "$DeviceDir\updating" w
  FileClose $2

  ; A running service holds agent.exe open; stop it first (an error here means it was not
  ; installed or not running).
  nsExec::ExecToStack '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $0
  Pop $1
  Sleep 2000

  SetOutPath "$INSTDIR"
  File "${PROGRAMS}\agent.exe"
  File "${PROGRAMS}\velmorctl.exe"
  File "${PROGRAMS}\velmor-adapter.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velmor"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'

  ; The adapter: made once with the TAP-Windows package's own tool, marked as ours and recorded
  ; in adapter.json; a second run finds the recorded one and leaves it.
  !insertmacro RunStep "The adapter setup" '"$INSTDIR\velmor-adapter.exe" create --tapinstall "$TapDir\bin\tapinstall.exe" --inf "$TapDir\driver\OemVista.inf"'

  nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 == 0
    !insertmacro RunStep "Updating the service" '"$SYSDIR\sc.exe" config ${SERVICE} binPath= "\"$INSTDIR\agent.exe\"" start= auto'
  ${Else}
    !insertmacro RunStep "Registering the service" '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\agent.exe\"" start= auto DisplayName= "Velmor"'
  ${EndIf}
  !insertmacro RunStep "Starting the service" '"$SYSDIR\sc.exe" start ${SERVICE}'

  Delete "$DeviceDir\updating"
SectionEnd

Section "Uninstall"
  nsExec::ExecToStack '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $0
  Pop $1
  Sleep 2000
  nsExec::ExecToStack '"$SYSDIR\sc.exe" delete ${SERVICE}'
  Pop $0
  Pop $1
  ; The adapter and the data directory stay: the computer keeps its identity and address for a
  ; later installation.
  Delete "$INSTDIR\agent.exe"
  Delete "$INSTDIR\velmorctl.exe"
  Delete "$INSTDIR\velmor-adapter.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
