#!/bin/sh
# Stands in for `quillmoor-agent pam` in the module's tests.
#
# As the module runs it: fake-checker.sh pam OUT STATUS [PIECE...]
# Records what it was given in OUT: argv (one argument a line, $0 first)
# and env (its environment as execve passed it, one entry a line). Then
# writes each PIECE with printf %b, so pieces carry their own "\n" and "\r".
# Three pieces are commands instead: "@sleep" pauses 0.3 s, "@close" closes
# standard output (the module sees the end of its output while this still
# runs), and "@fds" prints one line "fd N TARGET" for each descriptor this
# shell holds (printed rather than written to a file, since a redirection
# makes the shell hold a copy of the descriptor it replaces). Ends with exit STATUS, or SIGKILL when STATUS
# is "kill".
out=$2
status=$3
printf '%s\n' "$0" "$@" >"$out/argv"
tr '\0' '\n' <"/proc/$$/environ" >"$out/env"
shift 3
for piece in "$@"; do
  if [ "$piece" = @sleep ]; then
    sleep 0.3
  elif [ "$piece" = @close ]; then
    exec >&-
  elif [ "$piece" = @fds ]; then
    find "/proc/$$/fd" -mindepth 1 -printf 'fd %f %l\n'
  else
    printf '%b' "$piece"
  fi
done
if [ "$status" = kill ]; then
  kill -KILL $$
fi
exit "$status"
