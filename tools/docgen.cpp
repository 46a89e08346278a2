// SPDX-License-Identifier: MIT
// docgen.cpp - shredder_docs: writes the bash and zsh completions and the
// manual page of shredder from its option table, at build time.
//
// Usage: shredder_docs PAGE-SOURCE VERSION OUT-DIR
//          writes OUT-DIR/shredder.1, OUT-DIR/shredder.bash, OUT-DIR/_shredder
//        shredder_docs --list
//          prints the table, one option a line, for the tests:
//          LONG SHORT OTHER-SHORT ARGUMENT COMPLETION ("-" where none)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "option_table.h"

namespace shredder {
namespace {

// The keyword printed in the last column of list_table. The default branch gives "none" for any
// value without a case of its own, so a new completion kind prints as "none" until it gets a case
// here.
const char *completion_key(completion c) {
    switch (c) {
        case completion::method: return "method";
        case completion::number: return "number";
        case completion::directory: return "directory";
        case completion::file: return "file";
        case completion::when: return "when";
        case completion::how: return "how";
        default: return "none";
    }
}

// The keywords are joined by single spaces with none at either end. Both shells split this list at
// spaces, so a keyword that held one would be offered as two choices.
std::string method_words() {
    std::string words;
    for (size_t i = 0; i < kMethodCount; ++i)
        words += (i > 0 ? " " : "") + std::string(kMethods[i].keyword);
    return words;
}

// The words an option's argument takes, for the shells: "" for any.
std::string argument_words(completion c) {
    // This stays empty for numbers, directories, files and free text. The callers take the empty
    // string as the sign that there is no fixed word list, and then look at the completion kind
    // themselves.
    std::string words;
    if (c == completion::method) return method_words();
    if (c == completion::when)
        for (size_t i = 0; i < kInteractiveWordCount; ++i)
            words += (i > 0 ? " " : "") + std::string(kInteractiveWords[i].word);
    if (c == completion::how)
        for (size_t i = 0; i < kRemoveWordCount; ++i)
            words += (i > 0 ? " " : "") + std::string(kRemoveWords[i]);
    return words;
}

// The forms of an option: "-m", "--method" and so on.
std::string short_form(char letter) { return std::string("-") + letter; }
// The long name must not be null here, since appending a null pointer to a std::string is
// undefined. An option that has only a letter must not reach this call.
std::string long_form(const option_spec &o) { return std::string("--") + o.long_name; }

// ---- bash -------------------------------------------------------------------

std::string bash_script() {
    // Options whose argument is one of some words, one with a directory or
    // a file, or any text; an optional argument only after "=".
    std::string words, word_cases, directory_options, file_options, silent_options;
    // Joins forms with the bar that separates patterns in a bash case arm: "-m" and then
    // "--method" give "-m | --method". The first form gets no bar before it.
    auto add = [](std::string *list, const std::string &form) {
        *list += (list->empty() ? "" : " | ") + form;
    };
    // Each pass adds the option's names to the general word list. An option that takes an argument
    // also goes either into a case arm of its own or into one of the three shared pattern lists.
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        if (o.long_name != nullptr)
            words += " " + long_form(o) + (o.argument != nullptr && !o.optional ? "=" : "");
        // A letter of 0 means the option has none in that place.
        for (char letter : {o.short_name, o.other_short}) {
            if (letter != 0) words += " " + short_form(letter);
        }
        // Without an argument there is nothing to complete after the option, so it needs no arm on
        // the previous word.
        if (o.argument == nullptr) continue;
        std::string forms;
        // The letter of an option with an optional argument is left out: the word after it is a
        // separate word, not its argument.
        if (o.short_name != 0 && !o.optional) add(&forms, short_form(o.short_name));
        if (o.long_name != nullptr) add(&forms, long_form(o));
        const std::string choices = argument_words(o.complete);
        if (!choices.empty()) {
            // The choices sit inside single quotes in the generated script, so none of them may
            // contain one. "$cur" is left for bash to expand when the user completes.
            const std::string reply =
                "mapfile -t COMPREPLY < <(compgen -W '" + choices + "' -- \"$cur\")";
            // An optional argument is one only after "=".
            word_cases += "        " + forms + ")\n" +
                          (o.optional ? "            if [[ $joined ]]; then\n    " : "") +
                          "            " + reply + "\n" + (o.optional ? "    " : "") +
                          "            return" + (o.optional ? "\n            fi ;;\n" : " ;;\n");
            continue;
        }
        // Numbers and free text end up in the silent list, where the shell offers nothing instead
        // of file names that would be wrong there.
        std::string *list = o.complete == completion::directory ? &directory_options
                             : o.complete == completion::file    ? &file_options
                                                                 : &silent_options;
        add(list, forms);
    }
    // The script sets joined only when the argument follows "=". For "--method=do" split into
    // three words, prev is first "=", so the script steps back to "--method", keeps "do" as cur
    // and sets joined. With the cursor right after "=", cur is emptied and prev is already the
    // option.
    std::ostringstream s;
    s << "# SPDX-License-Identifier: MIT\n"
         "# bash completion for shredder(1), made from its option table.   -*- shell-script -*-\n"
         "\n"
      << R"(# Names as bash-completion's _filedir gives them: one reply per name (a
# name with spaces whole), from the word read as the shell reads it (its
# quotes and backslashes taken off); bash quotes each reply as it inserts it.
_shredder_names()
{
    local typed=$2 plain= c
    if [[ $typed == \'* ]]; then
        typed=${typed#\'}
        plain=${typed%\'}
    elif [[ $typed == \"* ]]; then
        typed=${typed#\"}
        typed=${typed%\"}
        while [[ $typed ]]; do
            c=${typed:0:1} typed=${typed:1}
            if [[ $c == \\ && $typed == [\"\\\$\`]* ]]; then
                c=${typed:0:1} typed=${typed:1}
            fi
            plain+=$c
        done
    else
        while [[ $typed ]]; do
            c=${typed:0:1} typed=${typed:1}
            if [[ $c == \\ && $typed ]]; then
                c=${typed:0:1} typed=${typed:1}
            fi
            plain+=$c
        done
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "$1" -- "$plain")
}

)"
         "_shredder()\n"
         "{\n"
         "    local cur prev i joined=\n"
         "    cur=${COMP_WORDS[COMP_CWORD]}\n"
         "    prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "    # After \"--\" every word is a name.\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        if [[ ${COMP_WORDS[i]} == -- ]]; then\n"
         "            _shredder_names -f \"$cur\"\n"
         "            return\n"
         "        fi\n"
         "    done\n"
         "    # As '=' breaks words, \"--method=do\" comes as \"--method\" \"=\" \"do\".\n"
         "    if [[ $cur == = ]]; then\n"
         "        cur= joined=1\n"
         "    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then\n"
         "        prev=${COMP_WORDS[COMP_CWORD-2]} joined=1\n"
         "    elif [[ $cur == --*=* ]]; then\n"
         "        prev=${cur%%=*} joined=1\n"
         "        cur=${cur#*=}\n"
         "    fi\n"
         "    case $prev in\n";
    // These arms go inside the case on $prev. The arm of an optional argument returns only if
    // joined is set; otherwise it falls out of the case, and the next word completes as an option
    // or a file name.
    s << word_cases;
    // An empty list must write no arm, because a ")" with no pattern before it is a syntax error
    // in bash. The same holds for the two lists below.
    if (!directory_options.empty())
        s << "        " << directory_options << ")\n"
          << "            _shredder_names -d \"$cur\"\n"
          << "            return ;;\n";
    if (!file_options.empty())
        s << "        " << file_options << ")\n"
          << "            _shredder_names -f \"$cur\"\n"
          << "            return ;;\n";
    // The early return keeps these options from reaching the file name completion at the end of
    // the function.
    if (!silent_options.empty())
        s << "        " << silent_options << ")\n"
          << "            COMPREPLY=()\n"
          << "            return ;;\n";
    // Every entry in words begins with a space, and substr(1) drops the first one. It throws on an
    // empty string, so the table must name at least one option. A first reply ending in "=" turns
    // off the space after it, so that the argument can be typed at once.
    s << "    esac\n"
         "    case $cur in\n"
         "        -*)\n"
         "            mapfile -t COMPREPLY < <(compgen -W '"
      << words.substr(1)
      << "' -- \"$cur\")\n"
         "            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null\n"
         "            return ;;\n"
         "    esac\n"
         "    _shredder_names -f \"$cur\"\n"
         "}\n"
         "complete -F _shredder shredder\n";
    return s.str();
}

// ---- zsh --------------------------------------------------------------------

// zsh's descriptions sit inside [...] in single quotes.
std::string zsh_text(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        // A single quote cannot be escaped within single quotes, so the string is closed, an
        // escaped quote added and the string reopened: "don't" becomes "don'\''t". A bare "]"
        // would end the description early, hence the backslash before brackets.
        if (*p == '\'')
            out += "'\\''";
        else if (*p == '[' || *p == ']')
            out += std::string("\\") + *p;
        else
            out += *p;
    }
    return out;
}

// Writes one _arguments call with a specification per line. Each option line ends in a backslash
// to continue the command, so the operand line, which has none, must stay last.
std::string zsh_script() {
    std::ostringstream s;
    // The #compdef line has to be the first of the file, as zsh's completion system looks for it
    // there.
    s << "#compdef shredder\n"
         "# SPDX-License-Identifier: MIT\n"
         "# zsh completion for shredder(1), made from its option table.\n"
         "\n"
         "_arguments -s -S \\\n";
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        // Three places are enough for two letters and a long name. The long name is put in last,
        // and the branch for optional arguments below depends on that order.
        std::string forms[3];
        size_t count = 0;
        // After a letter, "+" lets the argument stand in the same word or the next; "=" does the
        // same for a long name.
        const char *suffix = o.argument != nullptr ? "+" : "";
        for (char letter : {o.short_name, o.other_short})
            if (letter != 0) forms[count++] = short_form(letter) + suffix;
        if (o.long_name != nullptr)
            forms[count++] = long_form(o) + (o.argument != nullptr ? "=" : "");
        std::string group;
        // This group rules out all other options and the operands once the option is given.
        if (o.alone) {
            group = "(- *)";
        } else {
            std::string names;
            for (size_t k = 0; k < count; ++k) {
                // The exclusion list wants bare names, so the argument marks come off: "-m+" and
                // "--method=" give "(-m --method)". The forms themselves keep their marks.
                std::string name = forms[k];
                while (!name.empty() && (name.back() == '+' || name.back() == '=')) name.pop_back();
                names += (names.empty() ? "" : " ") + name;
            }
            // The excludes text is copied as it stands, so it must already be option names
            // separated by spaces.
            if (o.excludes != nullptr) names += std::string(" ") + o.excludes;
            if (count > 1 || o.excludes != nullptr) group = "(" + names + ")";
        }
        std::string described = "[" + zsh_text(o.brief) + "]";
        // The single space is an action that offers nothing, while still telling zsh that an
        // argument is expected.
        std::string what = !argument_words(o.complete).empty()
                               ? "(" + argument_words(o.complete) + ")"
                           : o.complete == completion::directory ? "_files -/"
                           : o.complete == completion::file      ? "_files"
                                                                 : " ";
        // An optional argument needs a long name, which must be the last form. The loop stops one
        // short of it, and substr(0, 2) cuts the "+" from each letter. In the line for the long
        // name, "=-" demands the argument in the same word, and the double colon makes it
        // optional.
        if (o.optional) {
            // The short letter takes no argument; the long name one after "=".
            for (size_t k = 0; k + 1 < count; ++k)
                s << "  '" << group << forms[k].substr(0, 2) << described << "' \\\n";
            s << "  '" << group << long_form(o) << "=-" << described << "::" << o.argument << ":"
              << what << "' \\\n";
            continue;
        }
        if (o.argument != nullptr) described += ":" + std::string(o.argument) + ":" + what;
        // The closing quote is already part of described, so both branches below must leave a
        // quote open just before it.
        described += "'";
        s << "  ";
        // Several forms need the braces outside the quotes, so that zsh expands '(-m
        // --method)'{-m+,--method=}'[...]' into one specification for each form. A single form is
        // written without braces, since zsh does not expand braces around one plain word.
        if (count == 1) {
            s << "'" << group << forms[0] << described;  // it ends with the closing quote
        } else {
            s << "'" << group << "'{";
            for (size_t k = 0; k < count; ++k) s << (k > 0 ? "," : "") << forms[k];
            s << "}'" << described;
        }
        s << " \\\n";
    }
    s << "  '*:file:_files'\n";
    return s.str();
}

// ---- shredder(1) ---------------------------------------------------------------

std::string roff_name(const std::string &form) {
    // A plain hyphen may be typeset as a typographic one; "\-" keeps option names such as
    // "--method" as they are typed.
    std::string out;
    for (char c : form) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// Each entry is .TP, one line for the tag and then the text. .TP takes just the next line as its
// tag, so all forms of an option must stay on one line.
std::string man_options() {
    std::ostringstream s;
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        std::string parts[3];
        size_t count = 0;
        for (char letter : {o.short_name, o.other_short})
            if (letter != 0) parts[count++] = roff_name(short_form(letter));
        if (o.long_name != nullptr) parts[count++] = roff_name(long_form(o));
        s << ".TP\n";
        if (count == 1 && o.argument == nullptr) {
            s << ".B " << parts[0] << "\n";
        } else {
            // .BR sets its arguments in bold and roman by turns, so the names come out bold and
            // the quoted ", " between them roman. The argument always follows a name and so falls
            // on a roman turn, as in: .BR \-m ", " \-\-method =\fIMETHOD\fR
            s << ".BR";
            for (size_t k = 0; k < count; ++k) s << (k > 0 ? " \", \" " : " ") << parts[k];
            if (o.argument != nullptr && o.optional) s << " [=\\fI" << o.argument << "\\fR]";
            if (o.argument != nullptr && !o.optional) s << " =\\fI" << o.argument << "\\fR";
            s << "\n";
        }
        // The manual text goes in unescaped, so it can carry roff markup and must be valid roff.
        s << o.manual << "\n";
    }
    // The spellings of rm and shred that mean something the tool does not do.
    s << ".PP\n"
         "These options of\n"
         ".BR rm (1)\n"
         "and\n"
         ".BR shred (1)\n"
         "have no equivalent and are usage errors, each with a line saying why:\n";
    // Unlike the letter, the long name of a refused option is used without a test and must be set.
    for (size_t i = 0; i < kRefusedCount; ++i) {
        const refused_option &r = kRefused[i];
        s << ".TP\n";
        if (r.short_name != 0)
            s << ".BR " << roff_name(short_form(r.short_name)) << " \", \" "
              << roff_name(std::string("--") + r.long_name) << "\n";
        else
            s << ".B " << roff_name(std::string("--") + r.long_name) << "\n";
        s << roff_name(r.why) << "\n";
    }
    return s.str();
}

// The page's source with the version in its title line and the options
// after the marker line of its OPTIONS section.
bool write_page(const char *source, const char *version, const std::string &out) {
    std::ifstream in(source);
    // The source is tested before the output is opened, so a wrong source path leaves an existing
    // page untouched.
    if (!in) return false;
    std::ofstream page(out);
    std::string line;
    // Stays false if the marker line is never met, which makes the call fail instead of passing a
    // page without its options.
    bool placed = false;
    while (std::getline(in, line)) {
        // On a line shorter than four characters, compare uses what is there and finds no match,
        // so empty lines are fine.
        if (line.compare(0, 4, ".TH ") == 0) {
            // The source carries the placeholder that CMake fills in elsewhere.
            const std::string placeholder = "@PROJECT_VERSION@";
            size_t at = line.find(placeholder);
            if (at != std::string::npos) line.replace(at, placeholder.size(), version);
        }
        page << line << "\n";
        // The whole line must match exactly; even a trailing space would miss it. The marker is
        // copied too, but as a roff comment it does not show on the page.
        if (line == ".\\\" The options come from the option table.") {
            page << man_options();
            placed = true;
        }
    }
    return placed && page.good();
}

// If the file cannot be opened, the stream is already in a failed state and the write does
// nothing, so the one test at the end covers opening as well.
bool write_file(const std::string &path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    return file.good();
}

// A missing value prints as "-" to keep the columns in place. An optional argument is set in
// brackets, so an optional WHEN shows as "[WHEN]".
void list_table() {
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        std::cout << (o.long_name != nullptr ? o.long_name : "-") << ' '
                  << (o.short_name != 0 ? std::string(1, o.short_name) : "-") << ' '
                  << (o.other_short != 0 ? std::string(1, o.other_short) : "-") << ' '
                  << (o.argument == nullptr ? "-" : o.optional ? "[" + std::string(o.argument) + "]"
                                                               : std::string(o.argument))
                  << ' ' << completion_key(o.complete)
                  << '\n';
    }
}

}  // namespace
}  // namespace shredder

// Exits with 0 on success, 1 when the output cannot be made and 2 on wrong usage, so a build step
// stops on either failure.
int main(int argc, char **argv) {
    using namespace shredder;
    // This comes before the test for three arguments, which would otherwise refuse the single
    // "--list".
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        list_table();
        return std::cout.good() ? 0 : 1;
    }
    if (argc != 4) {
        std::fputs("usage: shredder_docs PAGE-SOURCE VERSION OUT-DIR | --list\n", stderr);
        return 2;
    }
    // The directory must exist already, since opening a file for writing does not create it.
    const std::string dir = argv[3];
    if (!write_page(argv[1], argv[2], dir + "/shredder.1")) {
        std::fprintf(stderr, "shredder_docs: cannot make %s/shredder.1 from %s\n", argv[3],
                     argv[1]);
        return 1;
    }
    // The first failure stops the rest: if the bash script cannot be written, the zsh one is not
    // tried.
    if (!write_file(dir + "/shredder.bash", bash_script()) ||
        !write_file(dir + "/_shredder", zsh_script())) {
        std::fprintf(stderr, "shredder_docs: cannot write the completions in %s\n", argv[3]);
        return 1;
    }
    return 0;
}
