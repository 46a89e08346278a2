# SPDX-License-Identifier: MIT
# bash completion for shredder(1)                          -*- shell-script -*-
_shredder()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        -m | --method)
            COMPREPLY=($(compgen -W 'quick dod3 dod7 gutmann custom' -- "$cur"))
            return ;;
        -n | --passes | -j | --jobs)
            COMPREPLY=()
            return ;;
    esac
    case $cur in
        --method=* | --passes=* | --jobs=*)
            if [[ $cur == --method=* ]]; then
                COMPREPLY=($(compgen -W 'quick dod3 dod7 gutmann custom' -- "${cur#*=}"))
            fi
            return ;;
        -*)
            COMPREPLY=($(compgen -W '--method= --passes= --zero --recursive
                --allow-hard-links --force -i -I --dry-run --require-in-place
                --free-space= --jobs= --verbose --quiet
                --json --verify --demo --help --version -m -n -z -r -R -f -j -v -q' \
                -- "$cur"))
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
            return ;;
    esac
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _shredder shredder
