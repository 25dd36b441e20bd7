#!/usr/bin/env bash
# dovra-tool manifest validate on refused manifests, the same table for the Linux tool and for
# dovra-tool.exe under Wine: the launcher's own chain text alone on stderr, exit 1.
set -u
tool=$1
. "$(dirname "$0")/../support/checks.sh"

digest=$(printf '%064d' 0)
while IFS='|' read -r name body expected; do
  printf '%s' "$body" >"$work/case.json"
  actual=$("$tool" manifest validate "$work/case.json" 2>&1 >/dev/null); rc=$?
  check "validate $name" "1 $expected" "$rc $actual"
done <<TABLE
traversal|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"../x","sha256":"$digest","size_bytes":1}]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: manifest path contains a traversal component at line 1 column 73
empty body||Failed to parse manifest.json: EOF while parsing a value at line 1 column 0
missing patch|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[]}}|Failed to parse manifest.json: missing field \`patch\` at line 1 column 62
bad version|{"version":"1.0","base_version":"1.0.0","base":{"files":[]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: invalid release version; expected X.Y.Z at line 1 column 16
updater (Windows)|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"Update.exe","sha256":"$digest","size_bytes":1}]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: manifest path targets the launcher's self-update files: Update.exe at line 1 column 79
updater (Linux)|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"UpdateNix","sha256":"$digest","size_bytes":1}]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: manifest path targets the launcher's self-update files: UpdateNix at line 1 column 78
launcher folder, any case|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"CURRENT/WebView2Loader.dll","sha256":"$digest","size_bytes":1}]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: manifest path targets the launcher's self-update files: CURRENT/WebView2Loader.dll at line 1 column 95
renamed folder, trailing space|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"current.next /a","sha256":"$digest","size_bytes":1}]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: manifest path targets the launcher's self-update files: current.next /a at line 1 column 84
packages|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"packages/dovra-launcher-1.0.2-windows-full.tar.zst","sha256":"$digest","size_bytes":1}]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: manifest path targets the launcher's self-update files: packages/dovra-launcher-1.0.2-windows-full.tar.zst at line 1 column 119
device before a space|{"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"Data/NUL .pak","sha256":"$digest","size_bytes":1}]},"patch":{"from_base":"none","files":[]}}|Failed to parse manifest.json: manifest path contains a reserved Windows device name at line 1 column 82
TABLE

checks_done "manifest validate"
