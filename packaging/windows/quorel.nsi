; The Windows installer of Quorel, built by scripts/package-windows with Debian's makensis:
;   makensis -DVERSION=0.1.0 -DSTAGE=<folder> -DOUTFILE=<setup.exe> -DPICTURES=<folder>
;            -DAVRDUDE_SOURCE_LIST=<file.nsh> quorel.nsi
; STAGE holds what is installed: quorel.exe, Quorel.uir and BoardProgram.uir (the program
; looks for its panel files beside its executable), quorel-board.hex (the board program), avrdude.exe (the
; uploader that flashes it, built from Debian's avrdude) with avrdude.conf beside it (where
; avrdude.exe looks for it), avrdude-COPYING.txt (avrdude's licence, the GPL) and
; avrdude-source\ (the Debian source package it was built from, whose file names
; AVRDUDE_SOURCE_LIST gives as the macros AVRDUDE_SOURCE_FILES and AVRDUDE_SOURCE_DELETE),
;  mosquitto-LICENSE.txt and openssl-LICENSE.txt (the licences of the MQTT library and of
; OpenSSL, which quorel.exe links), README.txt and LICENSE.txt. PICTURES holds quorel.ico (the
; installer's and the uninstaller's icon, which the pages' headers show too) and
; wizard.bmp (the finish page's picture), drawn by make-pictures from Quorel's icon.
;
; It installs for the current user (no administrator rights needed) or for all users, asked
; on a page or given for a silent install: setup.exe /S /CurrentUser, setup.exe /S /AllUsers
; (silent without either: all users when the account may, else the current user), and
; /D=FOLDER (last) chooses the folder. It puts
; one entry in the Start menu and registers its uninstaller under Add/Remove Programs, in
; HKCU or HKLM to match. The uninstaller removes exactly what was installed: the files by
; name, the folder only once it is empty (a file the user put there is theirs), the
; shortcut and the registry key.
;
; 64-bit, because quorel.exe is: a 32-bit installer would write into the registry's
; 32-bit view and Program Files (x86).

!ifndef VERSION | STAGE | OUTFILE | PICTURES | AVRDUDE_SOURCE_LIST
  !error "give -DVERSION=, -DSTAGE=, -DOUTFILE=, -DPICTURES= and -DAVRDUDE_SOURCE_LIST= (scripts/package-windows does)"
!endif
!include "${AVRDUDE_SOURCE_LIST}"

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define PRODUCT "Quorel"
!define PUBLISHER "Quorel developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorel"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey ProductName "${PRODUCT}"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey FileDescription "${PRODUCT} ${VERSION} setup"
VIAddVersionKey CompanyName "${PUBLISHER}"
VIAddVersionKey LegalCopyright "MIT License, ${PUBLISHER}"

; Per-user installs go to %LOCALAPPDATA%\Programs\Quorel, all-users installs to
; %ProgramFiles%\Quorel; a reinstall finds the folder of the install before it.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ABORTWARNING
!define MUI_ICON "${PICTURES}\quorel.ico"
!define MUI_UNICON "${PICTURES}\quorel.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURES}\wizard.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${PICTURES}\wizard.bmp"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A folder given with /D= (setup.exe /S /CurrentUser /D=C:\Tools\Quorel) is kept: MultiUser.nsh
; would put its default in its place.
Function .onInit
  StrCpy $0 $INSTDIR
  !insertmacro MULTIUSER_INIT
  ${IfThen} $0 != "" ${|} StrCpy $INSTDIR $0 ${|}
FunctionEnd

Section "Quorel"
  ; The deepest folder on the way to $INSTDIR that is there before the first install (a
  ; reinstall keeps what the first one found): the uninstaller removes the folders below it
  ; that the install made, such as %LOCALAPPDATA%\Programs on a new account.
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 SHCTX "${UNINSTALL_KEY}" "ExistingParent"
  ${If} $0 != $INSTDIR
  ${OrIf} $1 == ""
    StrCpy $1 $INSTDIR
    ${DoUntil} ${FileExists} "$1\*.*"
      ${GetParent} $1 $1
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
    ${Loop}
  ${EndIf}
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "ExistingParent" $1

  SetOutPath "$INSTDIR"
  File "${STAGE}\quorel.exe"
  File "${STAGE}\Quorel.uir"
  File "${STAGE}\BoardProgram.uir"
  File "${STAGE}\quorel-board.hex"
  File "${STAGE}\avrdude.exe"
  File "${STAGE}\avrdude.conf"
  File "${STAGE}\avrdude-COPYING.txt"
  File "${STAGE}\mosquitto-LICENSE.txt"
  File "${STAGE}\openssl-LICENSE.txt"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  SetOutPath "$INSTDIR\avrdude-source"
  !insertmacro AVRDUDE_SOURCE_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The shortcut starts the program in its own folder.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quorel.exe" "" "$INSTDIR\quorel.exe" 0 \
      SW_SHOWNORMAL "" "Front panel for an Arduino Uno with an LCD keypad shield"

  ; SHCTX is HKLM for an all-users install and HKCU for a per-user one.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorel.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; The uninstaller belongs to the install whose InstallLocation is its own folder, so with
; a per-user and an all-users install side by side each removes its own. MultiUser.nsh
; sets $INSTDIR from the registry of the mode it picks, so the folder is kept aside first.
Var OwnFolder
Function un.onInit
  StrCpy $OwnFolder $INSTDIR
  !insertmacro MULTIUSER_UNINIT
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $OwnFolder
    Call un.MultiUser.InstallMode.CurrentUser
  ${ElseIf} $1 == $OwnFolder
    ${If} $MultiUser.Privileges != "Admin"
    ${AndIf} $MultiUser.Privileges != "Power"
      MessageBox MB_OK|MB_ICONSTOP \
          "${PRODUCT} was installed for all users; removing it needs administrator rights." /SD IDOK
      Quit
    ${EndIf}
    Call un.MultiUser.InstallMode.AllUsers
  ${EndIf}
  StrCpy $INSTDIR $OwnFolder
FunctionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\quorel.exe"
  Delete "$INSTDIR\Quorel.uir"
  Delete "$INSTDIR\BoardProgram.uir"
  Delete "$INSTDIR\quorel-board.hex"
  Delete "$INSTDIR\avrdude.exe"
  Delete "$INSTDIR\avrdude.conf"
  Delete "$INSTDIR\avrdude-COPYING.txt"
  Delete "$INSTDIR\mosquitto-LICENSE.txt"
  Delete "$INSTDIR\openssl-LICENSE.txt"
  !insertmacro AVRDUDE_SOURCE_DELETE
  RMDir "$INSTDIR\avrdude-source"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ; Then the folders the install made above $INSTDIR, up to the one that was there before,
  ; each only while it is empty.
  ReadRegStr $1 SHCTX "${UNINSTALL_KEY}" "ExistingParent"
  StrLen $2 $1
  StrCpy $0 $INSTDIR
  ${DoWhile} $2 > 0
    ${GetParent} $0 $0
    StrLen $3 $0
    StrCpy $4 $0 $2
    StrCpy $5 $0 1 $2
    ${If} $3 <= $2
    ${OrIf} $4 != $1
    ${OrIf} $5 != "\"
      ${ExitDo}
    ${EndIf}
    RMDir $0
    ${IfThen} ${FileExists} "$0\*.*" ${|} ${ExitDo} ${|}
  ${Loop}
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
