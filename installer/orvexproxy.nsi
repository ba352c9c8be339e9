; The OrvexProxy installer: per user, without elevation, into a fixed folder
; under the user's local application data. Build with
;   makensis -DPAYLOAD=<folder> -DSETUP_HELPER=<orvex-setup-helper.exe> [-DVERSION=1.8.6]
;            [-DCONSENT_VERSION=<v>] [-DOUTFILE=<file>] orvexproxy.nsi
; where the payload folder holds OrvexProxy.exe, the companions, ca.pem and the
; runtime that windeployqt gathered, and the helper is built from
; installer/helper (it runs from the setup's temporary folder, never
; installed). /S installs silently (the update flow), keeps the sharing
; consent the user gave before and starts the new OrvexProxy afterwards.

; A 64-bit setup for a 64-bit program: it sees the 64-bit processes and
; registry as the program does.
Target amd64-unicode
ManifestDPIAware true

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"

!ifndef PAYLOAD
  !error "Pass -DPAYLOAD=<folder with OrvexProxy.exe, the companions and ca.pem>"
!endif
!ifndef SETUP_HELPER
  !error "Pass -DSETUP_HELPER=<orvex-setup-helper.exe, built from installer/helper>"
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

!define INSTALL_FOLDER "$LOCALAPPDATA\Programs\OrvexProxy"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
; Fixed: the uninstaller works only there.
InstallDir "${INSTALL_FOLDER}"
SetCompressor /SOLID lzma

Var consentBox
; "yes" or "no" once the consent page was left; empty in silent mode.
Var consent

!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION startApp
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

; Runs the setup helper from the plug-ins folder with the given arguments;
; its exit code is left in $0. The paths passed are Windows paths, which
; cannot hold a quote.
!macro RunHelper ARGUMENTS
  InitPluginsDir
  File "/oname=$PLUGINSDIR\orvex-setup-helper.exe" "${SETUP_HELPER}"
  nsExec::ExecToLog '"$PLUGINSDIR\orvex-setup-helper.exe" ${ARGUMENTS}'
  Pop $0
!macroend

!macro Fail MESSAGE
  DetailPrint "${MESSAGE}"
  MessageBox MB_ICONSTOP "${MESSAGE}" /SD IDOK
  SetErrorLevel 1
  Quit
!macroend

; The app for the user, not elevated even when this setup is.
Function startApp
  !insertmacro RunHelper 'start "$INSTDIR\OrvexProxy.exe"'
FunctionEnd

Section "OrvexProxy"
  SetShellVarContext current
  ; Running copies (an earlier version's shell and companions) hold their files.
  !insertmacro RunHelper 'end-programs "$INSTDIR"'
  ; A shell ended outright leaves the proxy switched to ports that nothing
  ; serves now: the user's own setting comes back at once, not only when the
  ; new version first starts (never, should this install fail).
  !insertmacro RunHelper 'restore-proxy "${PROXY_BACKUP}"'
  ${If} $0 != 0
    DetailPrint "OrvexProxy could not put your proxy setting back; it does so when it next starts."
  ${EndIf}
  ; Unpacked aside first, so that what is installed is known by name.
  SetOutPath "$PLUGINSDIR\payload"
  File /r "${PAYLOAD}\*.*"
  SetOutPath "$INSTDIR"
  !insertmacro RunHelper 'install-files "$PLUGINSDIR\payload" "$INSTDIR"'
  ${If} $0 != 0
    !insertmacro Fail "OrvexProxy could not be installed into $INSTDIR."
  ${EndIf}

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

  ; The update flow ends the app and starts this setup with /S: the new
  ; version comes back by itself, or the user would be left without it.
  ${If} ${Silent}
    Call startApp
  ${EndIf}
SectionEnd

; The uninstaller deletes files by name, but only where this setup put them:
; a copy of it elsewhere (or under another name of the folder) refuses.
Function un.onInit
  SetShellVarContext current
  ; Short names on both sides: the same folder whichever way it is written.
  GetFullPathName /SHORT $1 "$INSTDIR"
  GetFullPathName /SHORT $2 "${INSTALL_FOLDER}"
  ${If} $1 == ""
  ${OrIf} $1 != $2
    MessageBox MB_ICONSTOP "This uninstaller removes OrvexProxy from ${INSTALL_FOLDER} only; it is in $INSTDIR." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro RunHelper 'end-programs "$INSTDIR"'
  ; A proxy left switched by the ended program is put back before its files
  ; go: without the program nothing would put it back later.
  !insertmacro RunHelper 'restore-proxy "${PROXY_BACKUP}"'
  ${If} $0 != 0
    !insertmacro Fail "OrvexProxy could not put your proxy setting back, so it was not removed. Try again."
  ${EndIf}

  !insertmacro RunHelper 'remove-files "$INSTDIR"'
  Delete "$INSTDIR\Uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's tokens, preferences and consent stay: they are the user's.
  ; So does anything of the user's in the folder, which then stays too.
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
SectionEnd
