# Bash completion of vekcrypt: the command, then a folder, then the options.

_vekcrypt() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$'\n'

    case $previous in
    --password-file)
        COMPREPLY=($(compgen -f -- "$current"))
        compopt -o filenames 2>/dev/null
        return
        ;;
    --password-fd)
        # A descriptor number: what the command line's redirections will open.
        return
        ;;
    esac

    if [[ $current == -* ]]; then
        COMPREPLY=($(compgen -W $'--password-fd\n--password-file\n--quiet\n--progress\n--require-encrypted\n--put-back\n--discard\n--yes\n--help\n--version' -- "$current"))
        return
    fi

    # Words before this one that are neither options nor option values.
    local word positional=0 i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        --password-fd | --password-file) ((i++)) ;;
        -*) ;;
        *) ((positional++)) ;;
        esac
    done

    case $positional in
    0) COMPREPLY=($(compgen -W $'encrypt\ndecrypt\ntest\nresolve' -- "$current")) ;;
    1)
        COMPREPLY=($(compgen -d -- "$current"))
        compopt -o filenames 2>/dev/null
        ;;
    esac
}
complete -F _vekcrypt vekcrypt
