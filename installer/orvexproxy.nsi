; The OrvexProxy installer: per user, without elevation, into a fixed folder
; under the user's local application data. Build with
;   makensis -DPAYLOAD=<folder> [-DVERSION=1.8.6] [-DCONSENT_VERSION=<v>] [-DOUTFILE=<file>] orvexproxy.nsi
; where the payload folder holds OrvexProxy.exe, the companions, ca.pem and the
; runtime that windeployqt gathered. /S installs silently (the update flow) and
; keeps the sharing consent the user gave before.

Unicode true
ManifestDPIAware true

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"

!ifndef PAYLOAD
  !error "Pass -DPAYLOAD=<folder with OrvexProxy.exe, the companions and ca.pem>"
!endif
!ifndef VERSION
  !define VERSION "1.8.6"
!endif
!ifndef OUTFILE
  !define OUTFILE "OrvexProxy-${VERSION}-Setup.exe"
!endif

; A payload without these would install a program that cannot connect.
!macro RequirePayloadFile NAME
  !if ! /FileExists "${PAYLOAD}\${NAME}"
    !error "The payload has no ${NAME}"
  !endif
!macroend
!insertmacro RequirePayloadFile "OrvexProxy.exe"
!insertmacro RequirePayloadFile "orvex-client.exe"
!insertmacro RequirePayloadFile "orvex-agent.exe"
!insertmacro RequirePayloadFile "ca.pem"

!define PRODUCT "OrvexProxy VPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvexProxy"
; The consent version the application compares with the one the relay
; requires; a release with new sharing terms passes its own.
!ifndef CONSENT_VERSION
  !define CONSENT_VERSION "community-free-v1"
!endif
!define CONSENT_FOLDER "$LOCALAPPDATA\OrvexProxy\provisioning"
!define CONSENT_FILE "${CONSENT_FOLDER}\sharing-consent.version"
!define PROXY_BACKUP "$LOCALAPPDATA\OrvexProxy\proxy-backup.json"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
; Fixed, so that the uninstaller may remove the whole folder.
InstallDir "$LOCALAPPDATA\Programs\OrvexProxy"
SetCompressor /SOLID lzma

Var consentBox
; "yes" or "no" once the consent page was left; empty in silent mode.
Var consent

!define MUI_FINISHPAGE_RUN "$INSTDIR\OrvexProxy.exe"
!insertmacro MUI_PAGE_WELCOME
Page custom consentPage consentPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The version the installer carries itself: before it starts a downloaded
; installer, the application requires this to be the version the relay offered.
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "com.orvexproxy"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "com.orvexproxy"

Function consentPage
  !insertmacro MUI_HEADER_TEXT "Community sharing" "OrvexProxy is free because members share their connection."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 60u "While OrvexProxy runs, other members may use your internet connection as an exit, within the limits the community sets. You can stop sharing at any time in the application."
  Pop $0
  ${NSD_CreateCheckbox} 0 70u 100% 12u "I agree to share my connection with the community"
  Pop $consentBox
  ${If} ${FileExists} "${CONSENT_FILE}"
    ${NSD_Check} $consentBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function consentPageLeave
  ${NSD_GetState} $consentBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $consent "yes"
  ${Else}
    StrCpy $consent "no"
  ${EndIf}
FunctionEnd

; Runs one of the bundled PowerShell scripts from the plug-ins folder, by
; the system folder's PowerShell; its result does not stop the (un)installer.
!macro RunBundledScript NAME
  InitPluginsDir
  File "/oname=$PLUGINSDIR\${NAME}" "${NAME}"
  nsExec::Exec '"$SYSDIR\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -NonInteractive -ExecutionPolicy Bypass -File "$PLUGINSDIR\${NAME}"'
  Pop $0
!macroend

!macro EndRunningPrograms
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVEXPROXY_INSTALL_DIR", w "$INSTDIR")'
  !insertmacro RunBundledScript "stop-programs.ps1"
!macroend

Section "OrvexProxy"
  SetShellVarContext current
  !insertmacro EndRunningPrograms
  SetOutPath "$INSTDIR"
  File /r "${PAYLOAD}\*.*"

  ${If} $consent == "yes"
    CreateDirectory "${CONSENT_FOLDER}"
    FileOpen $0 "${CONSENT_FILE}" w
    FileWrite $0 "${CONSENT_VERSION}"
    FileClose $0
  ${ElseIf} $consent == "no"
    Delete "${CONSENT_FILE}"
  ${EndIf}

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\OrvexProxy.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "com.orvexproxy"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\OrvexProxy.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro EndRunningPrograms
  ; A proxy left switched by the ended program is put back before its files go.
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVEXPROXY_PROXY_BACKUP", w "${PROXY_BACKUP}")'
  !insertmacro RunBundledScript "restore-proxy.ps1"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's tokens, preferences and consent stay: they are the user's.
  RMDir /r "$INSTDIR"
SectionEnd
