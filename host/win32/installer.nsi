; The Windows installer: copies the program, registers it as a service with its own
; -Service, and leaves an uninstaller that stops the service and unregisters it with
; -UnregServer before removing the files. Built by the build from the staged
; installation (makensis -DSTAGE=... -DVERSION=... -DOUTFILE=... -DTARGET=...).
;
;   setup.exe [/S] [/STANDINS] [/D=<folder>]
;
; /STANDINS also installs the stand-ins for the repository client library and the agent
; manager (CAWVAPI.dll, AgentMgr.dll, wvrepo.exe, agentmgr-register.exe) and registers
; the stand-in agent manager. Off by default: beside the program, the stand-in client
; library would be loaded instead of the real one.
Unicode true
Target ${TARGET}
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define SERVICE "Tavix TNG-KOA AutoDiscovery"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZEPTNGAgent"

Name "${SERVICE} ${VERSION}"
OutFile "${OUTFILE}"
!if ${TARGET} == "amd64-unicode"
  InstallDir "$PROGRAMFILES64\Tavix\ZEPTNGAgent"
!else
  InstallDir "$PROGRAMFILES\Tavix\ZEPTNGAgent"
!endif
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "ZEPTNGAgent"
VIAddVersionKey "FileDescription" "${SERVICE} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Tavix"
VIAddVersionKey "LegalCopyright" "Tavix"

Var standins

Function .onInit
  !if ${TARGET} == "amd64-unicode"
    SetRegView 64
  !endif
  StrCpy $standins 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/STANDINS" $1
  ${IfNot} ${Errors}
    StrCpy $standins 1
  ${EndIf}
FunctionEnd

Function un.onInit
  !if ${TARGET} == "amd64-unicode"
    SetRegView 64
  !endif
FunctionEnd

Section "ZEPTNGAgent"
  ; An installation being replaced: its running service holds the program file.
  IfFileExists "$INSTDIR\ZEPTNGAgent.exe" 0 +2
    ExecWait 'net stop "${SERVICE}"'

  SetOutPath "$INSTDIR"
  File "${STAGE}\bin\ZEPTNGAgent.exe"
  SetOutPath "$INSTDIR\doc"
  File "${STAGE}\share\doc\zeptngagent\*.md"

  ${If} $standins == 1
    SetOutPath "$INSTDIR"
    File "${STAGE}\bin\CAWVAPI.dll"
    File "${STAGE}\bin\AgentMgr.dll"
    File "${STAGE}\bin\wvrepo.exe"
    File "${STAGE}\bin\agentmgr-register.exe"
    ExecWait '"$INSTDIR\agentmgr-register.exe"' $0
    DetailPrint "agentmgr-register: exit code $0"
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${SERVICE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tavix"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The program registers itself: AppID entries, type library, service entry, event source.
  ExecWait '"$INSTDIR\ZEPTNGAgent.exe" -Service' $0
  DetailPrint "ZEPTNGAgent.exe -Service: exit code $0"
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The service could not be registered (exit code $0)." /SD IDOK
    SetErrorLevel 3
    Abort
  ${EndIf}
SectionEnd

Section "Uninstall"
  ; Stopped first, so that its files can go; -UnregServer only asks it to stop.
  ExecWait 'net stop "${SERVICE}"'
  ExecWait '"$INSTDIR\ZEPTNGAgent.exe" -UnregServer' $0
  DetailPrint "ZEPTNGAgent.exe -UnregServer: exit code $0"
  IfFileExists "$INSTDIR\agentmgr-register.exe" 0 +2
    ExecWait '"$INSTDIR\agentmgr-register.exe" --unregister'

  Delete "$INSTDIR\ZEPTNGAgent.exe"
  Delete "$INSTDIR\CAWVAPI.dll"
  Delete "$INSTDIR\AgentMgr.dll"
  Delete "$INSTDIR\wvrepo.exe"
  Delete "$INSTDIR\agentmgr-register.exe"
  Delete "$INSTDIR\doc\*.md"
  RMDir "$INSTDIR\doc"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
