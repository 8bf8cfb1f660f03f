# bash completion for kelsor: the options after a leading '-', and file names.
_kelsor() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    -d | --directory)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    -o | --output)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -s | --suffix)
      COMPREPLY=()
      return
      ;;
    -f | --from)
      mapfile -t COMPREPLY < <(compgen -W 'gb2312 gbk utf-8' -- "$cur")
      return
      ;;
    -t | --to)
      mapfile -t COMPREPLY < <(compgen -W 'gb2312 utf-8' -- "$cur")
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-d --directory -o --output -c --stdout -s --suffix -r --recursive
      -n --dry-run -p --preserve -f --from -t --to --eol= --strict -q --quiet -v --verbose --no-progress
      -h --help -V --version' -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _kelsor kelsor
