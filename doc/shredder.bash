# SPDX-License-Identifier: MIT
# bash completion for shredder(1)

_shredder() {
    local cur prev words cword
    _init_completion -s || return

    case $prev in
        -m | --method)
            COMPREPLY=($(compgen -W 'quick dod3 dod7 gutmann custom' -- "$cur"))
            return
            ;;
        -n | --passes | -j | --jobs)
            return
            ;;
        --help | --version)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--method --passes --recursive --jobs --verbose
            --quiet --json --verify --demo --help --version' -- "$cur"))
        return
    fi

    _filedir
} &&
    complete -F _shredder shredder
