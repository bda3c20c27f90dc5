#!/usr/bin/env bash
# Loads merrowin's bash completion the way bash-completion does (by the
# command's name, from <data dir>/bash-completion/completions) and checks what
# Tab offers: every listener option --help names and no other (and the
# replay subcommand), after "replay" every replay option and no other, a
# file after --ca-file and as replay's FILE, nothing to guess after the
# options that take a number, a URL, a time or an ID.
#   check-completion.sh ROOT   (a tree installed with the /usr prefix: / for the package)
set -eo pipefail
bin=${1%/}/usr/bin/merrowin
datadir=${1%/}/usr/share
fail() { echo "check-completion: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export BASH_COMPLETION_USER_DIR=$scratch/none XDG_DATA_DIRS=$datadir
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
__load_completion merrowin || fail "bash-completion finds no completion for merrowin under $datadir"
func=$(complete -p merrowin | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[[ -n $func ]] || fail "merrowin's completion registers no function"

# Completes the command line "$@" (the last word being typed) and prints the
# candidates, sorted, one a line.
offers() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$func" merrowin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {
  local want=$1
  shift
  local got
  got=$(offers "$@")
  [[ "$got" == "$want" ]] || fail "'$*' offers [$(echo $got)], not [$(echo $want)]"
}

help_opts=$("$bin" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
[[ -n $help_opts ]] || fail "--help names no option"
# The options of one section of --help: the first word of its rows.
section() { "$bin" --help | awk -v title="$1" '$0 == title {s = 1; next} /^$/ {s = 0} s && $1 ~ /^--/ {print $1}' | sort -u; }
main_opts=$(section "Options:")
replay_opts=$(section "Replay options:")
[[ -n $main_opts && -n $replay_opts ]] || fail "--help has no option rows"
[[ $(printf '%s\n' $main_opts $replay_opts | sort -u) == "$help_opts" ]] ||
    fail "--help names options outside its option rows"
expect "$main_opts" merrowin --
expect "$(printf '%s\n' $main_opts replay | sort)" merrowin ''
expect "$replay_opts" merrowin replay --
expect $'--to\n--txn' merrowin replay --t
expect $'--ca-file\n--console' merrowin --c
expect $'--port\n--postback\n--postback-cert\n--postback-key' merrowin --console --p
expect "--port" merrowin --console --por
mkdir "$scratch/certs" "$scratch/certs/more"
touch "$scratch/certs/root.pem"
expect "$scratch/certs/more"$'\n'"$scratch/certs/root.pem" merrowin --ca-file "$scratch/certs/"
expect "$scratch/certs/more"$'\n'"$scratch/certs/root.pem" merrowin replay "$scratch/certs/"
expect "" merrowin --port ''
expect "" merrowin --endpoint ''
expect "" merrowin --forward-to ''
expect "" merrowin --postback ''
expect "$scratch/certs/more"$'\n'"$scratch/certs/root.pem" merrowin --postback https://h:0/p --postback-cert "$scratch/certs/"
expect "$scratch/certs/more"$'\n'"$scratch/certs/root.pem" merrowin --postback-key "$scratch/certs/"
expect "" merrowin replay --to ''
expect "" merrowin --version ''
echo "check-completion: ok"
