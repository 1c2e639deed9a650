#!/usr/bin/env bash
# scripts/check_layers on copies of the source tree, each with one include or file added: the tree
# as it is passes, an include that reaches a higher layer (public, private or in the library) or
# anything no layer holds fails, naming the file, the line and the include; one that reaches down
# or stays in its layer passes.
#
# Usage: check_layers_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: check_layers_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME FILE LINE WANT_STATUS WANT_TEXT: adds LINE at the top of FILE (created when missing)
# in a fresh copy, runs the checker and expects its status and, when WANT_TEXT is not empty, that
# text in what it prints.
case_() {
  local name=$1 file=$2 line=$3 want_status=$4 want_text=$5
  local tree=$work/tree
  rm -rf "$tree"
  mkdir -p "$tree"
  cp -r "$src/korvane" "$src/marquetel" "$src/scripts" "$tree/"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$tree/$file")"
    { printf '%s\n' "$line"; cat "$tree/$file" 2>/dev/null; } >"$tree/$file.new"
    mv "$tree/$file.new" "$tree/$file"
  fi
  local out status
  out=$(python3 "$tree/scripts/check_layers" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ]; then
    echo "FAIL $name: exit status $status, expected $want_status"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ -n "$want_text" ] && [[ "$out" != *"$want_text"* ]]; then
    echo "FAIL $name: the output lacks: $want_text"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ "the tree as it is" "" "" 0 ""
case_ "runtime includes settings" korvane/src/log.cpp '#include "korvane/config.hpp"' 1 \
  'korvane/src/log.cpp:1: #include "korvane/config.hpp": the runtime layer may not include the settings layer above it'
case_ "a public settings header includes db" korvane/include/korvane/config.hpp \
  '#include "korvane/db/log_worker.hpp"' 1 \
  'korvane/include/korvane/config.hpp:1: #include "korvane/db/log_worker.hpp": the settings layer may not include the db layer above it'
case_ "db includes the pipeline in angle brackets" korvane/src/db/database.cpp \
  '#include <korvane/log_processor.hpp>' 1 \
  'korvane/src/db/database.cpp:1: #include <korvane/log_processor.hpp>: the db layer may not include the pipeline layer above it'
case_ "the runtime includes a private pipeline header" korvane/src/message_text.cpp \
  '#include "curl_support.hpp"' 1 \
  'korvane/src/message_text.cpp:1: #include "curl_support.hpp": the runtime layer may not include the pipeline layer above it'
case_ "the pipeline includes the command line" korvane/src/email/sender.cpp \
  '#include "korvane/cli/utils.hpp"' 1 'the pipeline layer may not include the cli layer above it'
case_ "the library includes the application" marquetel/src/text.cpp '#include "korvane/log.hpp"' 1 \
  'marquetel/src/text.cpp:1: #include "korvane/log.hpp": the library may not include the application'
case_ "a header no layer holds" korvane/src/log.cpp '#include "korvane/stray.hpp"' 1 \
  'korvane/src/log.cpp:1: #include "korvane/stray.hpp": korvane/stray.hpp belongs to no layer'
case_ "a quoted header that is nowhere" korvane/src/log.cpp '#include "nowhere.hpp"' 1 \
  'nowhere.hpp belongs to no layer'
case_ "a new file no layer holds" korvane/src/stray.cpp '#include "korvane/log.hpp"' 1 \
  'korvane/src/stray.cpp: belongs to no layer'
case_ "a file outside the two trees" korvane/tools/helper.cpp '' 1 \
  'korvane/tools/helper.cpp: belongs to no layer'
case_ "a layer entry that names no file" scripts/layers 'ghost: ghost_module' 1 \
  "scripts/layers:1: 'ghost_module' (ghost) names no file"
case_ "the command line includes every layer below" korvane/src/cli/utils.cpp \
  '#include "korvane/db/database.hpp"' 0 ""
case_ "a file includes its own layer" korvane/src/config.cpp '#include "korvane/config_loader.hpp"' 0 ""

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
