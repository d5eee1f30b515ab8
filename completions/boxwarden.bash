# bash completion for boxwarden: commands, subcommands, options, definition
# files after -f, and the names of stored sandboxes and logins.
#
# Names are read from the store with the sqlite3 program, read-only, when it
# is installed; without it, sandboxes that have run are found by their files
# in the data directory. Nothing here runs boxwarden itself: opening the
# store through the program could create or upgrade it.

_boxwarden_data_dir() {
    if [[ -n ${BOXWARDEN_DATA_DIR-} ]]; then
        printf '%s\n' "$BOXWARDEN_DATA_DIR"
    elif [[ -n ${HOME-} ]]; then
        printf '%s\n' "$HOME/.boxwarden"
    else
        printf '%s\n' .boxwarden
    fi
}

# Runs one read-only query on the store; prints nothing when it cannot.
_boxwarden_query() {
    local db
    db="$(_boxwarden_data_dir)/boxwarden.db"
    [[ -f $db ]] && command -v sqlite3 >/dev/null 2>&1 || return 1
    sqlite3 -readonly -batch -noheader "$db" "$1" 2>/dev/null
}

_boxwarden_sandboxes() {
    _boxwarden_query 'SELECT name FROM sandboxes ORDER BY name' && return
    local dir f
    dir=$(_boxwarden_data_dir)
    for f in "$dir"/collector/*.status.json "$dir"/fsevents/*.jsonl; do
        [[ -e $f ]] || continue
        f=${f##*/}
        printf '%s\n' "${f%%.*}"
    done | sort -u
}

# The secrets that a stored definition declares, read from its canonical
# text: the "- NAME" items below "secrets:".
_boxwarden_declared_secrets() {
    # Names are validated before they are stored; anything else could not
    # be placed in the query safely.
    [[ $1 =~ ^[a-z0-9-]+$ ]] || return
    _boxwarden_query "SELECT spec FROM sandboxes WHERE name = '$1'" | awk '
        /^ *secrets:/ { match($0, /^ */); depth = RLENGTH; inside = 1; next }
        inside && match($0, /^ *- /) && RLENGTH > depth { sub(/^ *- /, ""); print; next }
        { inside = 0 }'
}

_boxwarden_logins() {
    _boxwarden_query 'SELECT server FROM network_logins ORDER BY server'
}

# Definition files (*.yaml, *.yml) and folders to look into.
_boxwarden_files() {
    local f
    compopt -o filenames 2>/dev/null
    while IFS= read -r f; do
        [[ -d $f || $f == *.yaml || $f == *.yml ]] && COMPREPLY+=("$f")
    done < <(compgen -f -- "$1")
}

# The words of the list $1 (separated by white space) that begin with $2.
_boxwarden_words() {
    local w
    while IFS= read -r w; do
        COMPREPLY+=("$w")
    done < <(compgen -W "$1" -- "$2")
}

_boxwarden() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local cword=$COMP_CWORD
    COMPREPLY=()

    # "--type=ne" reaches us as "--type" "=" "ne".
    local prev=${COMP_WORDS[cword - 1]-}
    [[ $cur == = ]] && cur="" && prev=${COMP_WORDS[cword - 1]}
    [[ $prev == = ]] && prev=${COMP_WORDS[cword - 2]}

    if ((cword == 1)); then
        _boxwarden_words 'run stop logs apply plan export secret login version help' "$cur"
        return
    fi

    local command=${COMP_WORDS[1]}
    local options="" valued=""
    case $command in
    run) options="-f -d" valued="-f" ;;
    stop) options="-f" valued="-f" ;;
    logs) options="-f -n --path --type --verdict" valued="-n --path --type --verdict" ;;
    apply | plan) options="-f" valued="-f" ;;
    export) ;;
    proxy) options="--allow --listen --run --sandbox" valued="$options" ;;
    fsagent)
        options="--events --gid --grant --run --sandbox --uid --workdir"
        valued="$options"
        ;;
    _collect) options="--sandbox" valued="--sandbox" ;;
    secret | login)
        _boxwarden_subcommand "$command" "$cur" "$cword"
        return
        ;;
    *) return ;;
    esac

    # Options end at the first positional argument or after "--"; the
    # words before the cursor say which of the two the cursor is in.
    local i word positional=0 expect_value=""
    for ((i = 2; i < cword; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $expect_value ]]; then
            expect_value=""
            [[ $word == = ]] && expect_value=1
            continue
        fi
        [[ $word == = ]] && continue
        if [[ $word == -- ]]; then
            positional=1
        elif ((positional == 0)) && [[ $word == -* ]]; then
            local name=-${word##*-}
            [[ $word == *=* ]] && continue
            [[ " $valued " == *" $name "* || " $valued " == *" -$name "* ]] && expect_value=1
        else
            positional=$((positional + 1))
        fi
    done

    if [[ -n $expect_value ]]; then
        local name=-${prev##*-}
        case "$command $name" in
        "logs -type") _boxwarden_words 'net fs' "$cur" ;;
        "logs -verdict") _boxwarden_words 'allow deny' "$cur" ;;
        *" -f") _boxwarden_files "$cur" ;;
        esac
        return
    fi
    if ((positional == 0)) && [[ $cur == -* ]]; then
        local o spelled=""
        for o in $options; do
            # Either spelling works; offer the one that was begun.
            [[ $cur == --* && $o != --* ]] && o=-$o
            spelled+="$o "
        done
        _boxwarden_words "$spelled" "$cur"
        return
    fi
    case $command in
    stop | export | logs)
        ((positional == 0)) && _boxwarden_words "$(_boxwarden_sandboxes)" "$cur"
        ;;
    esac
}

_boxwarden_subcommand() {
    local command=$1 cur=$2 cword=$3
    local sub=${COMP_WORDS[2]-}
    if ((cword == 2)); then
        _boxwarden_words 'set unset list' "$cur"
        return
    fi
    case "$command $sub $cword" in
    "secret set 3" | "secret unset 3" | "secret list 3")
        _boxwarden_words "$(_boxwarden_sandboxes)" "$cur"
        ;;
    "secret set 4" | "secret unset 4")
        _boxwarden_words "$(_boxwarden_declared_secrets "${COMP_WORDS[3]}")" "$cur"
        ;;
    "login unset 3")
        _boxwarden_words "$(_boxwarden_logins)" "$cur"
        ;;
    esac
}

complete -F _boxwarden boxwarden
