#!/bin/sh
# SPDX-License-Identifier: MIT
# Each function page in doc/ declares in its SYNOPSIS exactly what the
# header declares for the functions it names, so that a changed signature
# cannot leave its page behind.
# Usage: manpages.sh SOURCE-DIR
set -eu
source_dir=$1
header=$source_dir/include/shred.h
failures=0
pages=0

# The header's declarations, one a line, spaces collapsed, SHRED_API gone.
declared=$(tr '\n' ' ' <"$header" | sed 's/;/;\n/g' | sed -n 's/.*SHRED_API \(.*;\)$/\1/p' |
    tr -s ' ' | sed 's/( /(/g; s/ )/)/g')

for page in "$source_dir"/doc/shred_*.3; do
    grep -q '^\.SH SYNOPSIS' "$page" || continue
    pages=$((pages + 1))
    # The font macros' arguments joined as groff joins them: a quoted
    # argument as it is, the others without the spaces between them.
    synopsis=$(awk '
        /^\.SH SYNOPSIS/ { inside = 1; next }
        /^\.SH / { inside = 0 }
        inside && /^\.(B|BI|BR|I|IR) / {
            line = substr($0, index($0, " ") + 1); text = ""; quoted = 0
            for (k = 1; k <= length(line); k++) {
                c = substr(line, k, 1)
                if (c == "\"") quoted = !quoted
                else if (c != " " || quoted) text = text c
            }
            printf "%s", text
            if (text ~ /;$/) printf "\n"; else printf " "
        }' "$page" | grep -v '^#include' | tr -s ' ' | sed 's/( /(/g; s/ )/)/g')
    echo "$synopsis" | while IFS= read -r declaration; do
        [ -n "$declaration" ] || continue
        if ! echo "$declared" | grep -qxF "$declaration"; then
            echo "manpages: doc/${page##*/} declares '$declaration', which the header does not" >&2
            exit 1
        fi
    done || failures=$((failures + 1))
done
[ "$failures" -eq 0 ] || exit 1
[ "$pages" -gt 0 ] || { echo "manpages: no function page found in doc/" >&2; exit 1; }
echo "manpages: the synopses of $pages pages match the header"
