# zsh -f complete.zsh FPATH_DIR WORKDIR LINE
#
# Types LINE and a tab into an interactive zsh on a pseudo-terminal, with the
# completion functions of FPATH_DIR loaded through compinit, and prints the
# candidates that completion added, sorted, on one line. compadd is wrapped
# to report what it adds; the calls that only filter (-O, -A, -D) pass through.
zmodload zsh/zpty || exit 2
zpty shell zsh -f -i
zpty -w shell "PS1='READY> '; cd ${(q)2}; fpath=(${(q)1} \$fpath);" \
  "autoload -U compinit; compinit -u -d ${(q)2}/.zcompdump"
zpty -w shell 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a added; builtin compadd -A added "$@"
  print -rl -- ${^added/#/CANDIDATE:} >/dev/tty; builtin compadd "$@" }'
zpty -w shell 'finished() { print -r -- "COMPLETION""-DONE" >/dev/tty };' \
  'zle -N finished; bindkey "^Y" finished'
local out
# The prompt shows once for each command line, when it has run.
zpty -r -m shell out '*READY> *READY> *READY> ' || exit 3
zpty -w -n shell "$3"$'\t\C-y'
zpty -r -m shell out '*COMPLETION-DONE*' || exit 4
zpty -d shell
local -a found
for line in ${(f)out//$'\r'/}; do
  [[ $line == *CANDIDATE:* ]] && found+=(${line#*CANDIDATE:})
done
print -r -- ${(j: :)${(ou)found}}
