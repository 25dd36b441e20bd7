# Sourced by the shell tests: a work folder removed at exit, counted checks, and the closing line.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pass=0; failed=0
check() {  # name expected actual
  if [ "$2" == "$3" ]; then pass=$((pass + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"; fi
}
checks_done() {  # title; the test's exit status
  echo "$1: $pass passed, $failed failed"
  [ "$failed" -eq 0 ]
}
