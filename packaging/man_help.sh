#!/bin/sh
# Stands in for korvane when help2man writes the manual page (the build copies it to a file named
# korvane, the name the page takes): --help gives the program's help page followed by each command's,
# --version the program's own answer. Each command's page follows a line "Command NAME:", with its
# usage line indented, which help2man takes for a heading over that page. KORVANE_PROGRAM is the program; the help is
# laid out at 80 columns whatever the terminal of the build.
set -eu
COLUMNS=80
export COLUMNS
case "${1:-}" in
--help)
  "$KORVANE_PROGRAM" --help
  # The commands as the help page lists them: the first word of each line under "Commands:".
  for command in $("$KORVANE_PROGRAM" --help | sed -n '/^Commands:$/,$s/^  \([a-z][a-z-]*\) .*/\1/p'); do
    echo
    echo "Command $command:"
    "$KORVANE_PROGRAM" "$command" --help | sed '1s/^/  /'
  done
  ;;
--version) exec "$KORVANE_PROGRAM" --version ;;
*) exit 2 ;;
esac
