#!/usr/bin/env bash
# Loads merrowin's bash completion the way bash-completion does (by the
# command's name, from <data dir>/bash-completion/completions) and checks what
# Tab offers: every option --help names and no other, a file after
# --ca-file, nothing to guess after --port and --endpoint.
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
expect "$help_opts" merrowin --
expect "$help_opts" merrowin ''
expect $'--ca-file\n--console' merrowin --c
expect "--port" merrowin --console --p
mkdir "$scratch/certs" "$scratch/certs/more"
touch "$scratch/certs/root.pem"
expect "$scratch/certs/more"$'\n'"$scratch/certs/root.pem" merrowin --ca-file "$scratch/certs/"
expect "" merrowin --port ''
expect "" merrowin --endpoint ''
expect "" merrowin --version ''
echo "check-completion: ok"
