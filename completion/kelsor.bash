# bash completion for kelsor: the options after a leading '-', each option's
# values after it (as "-t VALUE", "--to VALUE" or "--to=VALUE"), and file names.
_kelsor() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} prefix=
  # bash breaks "--to=u" into "--to" "=" "u" by default; without '=' among its
  # word breaks it stays one word, whose replies keep the "--to=".
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    prefix=$prev=
    cur=${cur#*=}
  fi
  case $prev in
    -d | --directory) mapfile -t COMPREPLY < <(compgen -d -P "$prefix" -- "$cur") ;;
    -o | --output) mapfile -t COMPREPLY < <(compgen -f -P "$prefix" -- "$cur") ;;
    --files-from) mapfile -t COMPREPLY < <(compgen -f -P "$prefix" -- "$cur") ;;
    --codes) mapfile -t COMPREPLY < <(compgen -f -P "$prefix" -- "$cur") ;;
    -s | --suffix) COMPREPLY=() ;;
    --max-notices) COMPREPLY=() ;;
    --include) COMPREPLY=() ;;
    --exclude) COMPREPLY=() ;;
    -f | --from) mapfile -t COMPREPLY < <(compgen -W 'gb2312 gbk utf-8 auto' -P "$prefix" -- "$cur") ;;
    -t | --to) mapfile -t COMPREPLY < <(compgen -W 'gb2312 utf-8' -P "$prefix" -- "$cur") ;;
    --eol) mapfile -t COMPREPLY < <(compgen -W 'keep lf crlf' -P "$prefix" -- "$cur") ;;
    *)
      if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-d --directory -o --output -c --stdout -s --suffix --files-from= -0 --null
          -r --recursive -L --dereference -n --dry-run -p --preserve -f --from -t --to --eol= --keep-lines --strict --binary --codes= --check --max-notices= --include= --exclude=
          -q --quiet -v --verbose --no-progress -h --help -V --version' -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      ;;
  esac
}
complete -o filenames -F _kelsor kelsor
