#!/usr/bin/env bash
# The Windows programs' import tables (objdump -p): at load time only Windows' known DLLs are bound
# (those always come from the system folder), every other system DLL is delay-loaded, and each
# program imports SetDefaultDllDirectories, which its first constructor calls.
set -u
. "$(dirname "$0")/../support/checks.sh"
objdump=x86_64-w64-mingw32-objdump
# Windows 10's KnownDLLs, and the two that are loaded into every process before any program code.
known="advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt normaliz
nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32 ntdll kernelbase"
known_sorted=$(tr ' ' '\n' <<<"$known" | sed '/^$/d' | sort -u)
for exe in "$@"; do
  name=$(basename "$exe")
  dump=$("$objdump" -p "$exe")
  bound=$(grep -oP 'DLL Name: \K\S+' <<<"$dump" | tr 'A-Z' 'a-z' | sed 's/\.dll$//' | sort -u)
  check "$name has an import table" "yes" "$([ -n "$bound" ] && echo yes || echo no)"
  check "$name binds only known DLLs at load time" "" "$(comm -23 <(echo "$bound") <(echo "$known_sorted") | tr '\n' ' ')"
  check "$name imports SetDefaultDllDirectories" "yes" \
    "$(grep -qE '^\s+[0-9a-f]+\s+[0-9]+\s+SetDefaultDllDirectories$' <<<"$dump" && echo yes || echo no)"
  # ld leaves the delay-import directory entry empty; the delay-import descriptors name the DLLs.
  delayed=$(x86_64-w64-mingw32-nm "$exe" | grep -oP '__DELAY_IMPORT_DESCRIPTOR_(\w*_)?lib\K[a-z0-9]+(?=_a$)' | sort -u | tr '\n' ' ')
  # The launcher's window, network and crypto DLLs, which it imported by name at load time before.
  if [ "$name" = dovra-launcher.exe ]; then
    for dll in bcrypt dwmapi dxgi winhttp; do
      check "$name delay-loads $dll" "yes" "$(grep -qw "$dll" <<<"$delayed" && echo yes || echo no)"
    done
  fi
  echo "$name: bound $(echo $bound); delay-loaded $delayed"
done
checks_done "DLL imports"
