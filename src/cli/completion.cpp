// Shell completion scripts. Each asks the program itself for candidates
// ("<program> __complete <words...> <partial>", see Complete), so they stay
// right as commands and flags are added.
#include <fmt/format.h>

#include "cli/execute.h"

namespace lumadm::cli {

// Doubled braces come out of fmt as single ones, and {0} is the program name. The script runs the
// command word as typed and quotes the partial word, so that an empty one still arrives as an
// argument. The last line of the reply, a colon and a number, is split off; when no candidates
// remain and the bit of value 4 is clear, bash falls back to its default completion.
std::string BashCompletion(const std::string& program) {
  return fmt::format(R"SH(# bash completion for {0}
# Load it with: source <({0} completion bash)
__{0}_complete() {{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur="${{COMP_WORDS[COMP_CWORD]}}"
        words=("${{COMP_WORDS[@]}}")
        cword=$COMP_CWORD
    fi
    local -a lines
    mapfile -t lines < <("${{words[0]}}" __completeNoDesc "${{words[@]:1:cword-1}}" "$cur" 2>/dev/null)
    local n=${{#lines[@]}}
    COMPREPLY=()
    (( n > 0 )) || return 0
    local directive=${{lines[n-1]#:}}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    local i
    for (( i = 0; i < n - 1; i++ )); do
        COMPREPLY+=("${{lines[i]}}")
    done
    if (( ${{#COMPREPLY[@]}} == 0 && (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
    return 0
}}
complete -F __{0}_complete {0}
)SH",
                     program);
}

// Asks for descriptions too and cuts each line at its first tab. Colons in a value are escaped
// because _describe takes a bare colon as the start of the description. The closing test runs the
// function at once when zsh autoloads it and registers it when the script is sourced.
std::string ZshCompletion(const std::string& program) {
  return fmt::format(R"SH(#compdef {0}
# zsh completion for {0}
# Load it with: source <({0} completion zsh)
_{0}() {{
    local -a lines candidates
    local line directive
    lines=("${{(@f)$(${{words[1]}} __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
    directive=${{lines[-1]#:}}
    [[ $directive == <-> ]] || directive=0
    lines=("${{(@)lines[1,-2]}}")
    for line in $lines; do
        [[ -n $line ]] || continue
        local value=${{line%%$'\t'*}} desc=""
        [[ $line == *$'\t'* ]] && desc=${{line#*$'\t'}}
        value=${{value//:/\\:}}
        candidates+=("$value${{desc:+:$desc}}")
    done
    if (( ${{#candidates}} )); then
        _describe -t values '{0}' candidates
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}
if [[ "${{funcstack[1]}}" == "_{0}" ]]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)SH",
                     program);
}

// Lines are printed whole because fish itself reads a tab as the start of the description. Since
// -f turns off file names, the function offers paths itself when there are no candidates and the
// directive allows it.
std::string FishCompletion(const std::string& program) {
  return fmt::format(R"SH(# fish completion for {0}
# Load it with: {0} completion fish | source
function __{0}_complete
    set -l args (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($args[1] __complete $args[2..-1] $cur 2>/dev/null)
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    for line in $out
        echo $line
    end
    if test (count $out) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $cur
    end
end
complete -c {0} -f -a '(__{0}_complete)'
)SH",
                     program);
}

}  // namespace lumadm::cli
