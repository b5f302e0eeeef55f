# bash completion for corvane-client                        -*- shell-script -*-

# Prints the options of the space-separated groups ("-j|--jail ...") whose
# forms do not yet stand in COMP_WORDS[$1 .. COMP_CWORD-1]: each option may
# be given once.
_corvane_client_unused_options()
{
    local first=$1 group form word i used
    shift
    for group in "$@"; do
        used=
        for (( i = first; i < COMP_CWORD; i++ )); do
            word=${COMP_WORDS[i]}
            for form in ${group//|/ }; do
                # "-jsshd" carries its value; "--jail=x" arrives as "--jail" "=" "x".
                if [[ $word == "$form" || ( $form != --* && $word == "$form"?* ) ]]; then
                    used=1
                fi
            done
        done
        [[ -n $used ]] || printf '%s ' ${group//|/ }
    done
}

_corvane_client()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev= pprev=
    (( COMP_CWORD >= 1 )) && prev=${COMP_WORDS[COMP_CWORD-1]}
    (( COMP_CWORD >= 2 )) && pprev=${COMP_WORDS[COMP_CWORD-2]}
    local commands='process list unban ban help'
    COMPREPLY=()

    # The command word is the first word that is neither an option nor the
    # value of -c/--config.
    local i word command= command_index=0
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        case $word in
            -c | --config)
                if [[ ${COMP_WORDS[i+1]-} == = ]]; then
                    (( i += 2 ))
                else
                    (( i += 1 ))
                fi
                ;;
            -*) ;;
            *)
                command=$word
                command_index=$i
                break
                ;;
        esac
    done

    if [[ -z $command ]]; then
        local path=
        if [[ $prev == -c || $prev == --config ]]; then
            # "--config=" puts the "=" in the current word.
            [[ $cur == = ]] || path=$cur
        elif [[ $prev == = && $pprev == --config ]]; then
            path=$cur
        elif [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$(_corvane_client_unused_options 1 '-c|--config') -h --help" -- "$cur"))
            return
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return
        fi
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$path"))
        return
    fi

    # After "--" every word is an address.
    for (( i = command_index + 1; i < COMP_CWORD; i++ )); do
        [[ ${COMP_WORDS[i]} == -- ]] && return
    done

    case $command in
        ban)
            case $prev in
                -j | --jail | -t | --time | -i | --info) return ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$(_corvane_client_unused_options "$((command_index + 1))" \
                    '-j|--jail' '-t|--time' '-i|--info') -h --help" -- "$cur"))
            fi
            ;;
        unban | process | list)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W '-h --help' -- "$cur"))
            ;;
        help)
            (( COMP_CWORD == command_index + 1 )) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            ;;
    esac
    return 0
} &&
    complete -F _corvane_client corvane-client

# ex: filetype=sh
