# bash completion for quillmoor-agent: its commands, the waits of set-wait
# and the options of enable-sudo.
_quillmoor_agent() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "install-service set-password forget-password pair status devices
      unpair set-relay run enable-sudo disable-sudo set-wait pam version help" -- "$cur"))
    return
  fi
  case ${COMP_WORDS[1]} in
    set-wait)
      [ "$COMP_CWORD" -eq 2 ] &&
        COMPREPLY=($(compgen -W "30s 1m 5m 15m until-answered" -- "$cur"))
      ;;
    set-password)
      [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "--stdin" -- "$cur"))
      ;;
    set-relay)
      [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "https:// default" -- "$cur"))
      compopt -o nospace 2>/dev/null
      ;;
    enable-sudo)
      case $prev in
        --module | --pam-probe | --approvers)
          COMPREPLY=($(compgen -f -- "$cur"))
          ;;
        *)
          COMPREPLY=($(compgen -W "--yes --ask --approvers --module --pam-probe --help" -- "$cur"))
          ;;
      esac
      ;;
    *)
      [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "--help" -- "$cur"))
      ;;
  esac
}
complete -F _quillmoor_agent quillmoor-agent
