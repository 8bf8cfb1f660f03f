#!/bin/bash
# The completion run as bash runs it on a TAB, in the source tree: each case
# is the replies wanted, then the words of the line, the last being completed.
# bash gives "--eol=l" as the words "--eol" "=" "l", or as one word when '='
# is not among its word breaks; both are here.
source "$1/completion/kelsor.bash" && cd "$1" || exit 2
status=0
offers() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kelsor
  if [[ "${COMPREPLY[*]}" != "$want" ]]; then
    echo "after '${*:2}': offered '${COMPREPLY[*]}', not '$want'"
    status=1
  fi
}
offers '--verbose --version' kelsor --ver
offers 'keep lf crlf' kelsor --eol ''
offers 'keep lf crlf' kelsor --eol =
offers 'crlf' kelsor --eol = c
offers '--eol=keep --eol=lf --eol=crlf' kelsor --eol=
offers 'gb2312 utf-8' kelsor -t ''
offers 'gb2312 utf-8' kelsor --to =
offers '--to=utf-8' kelsor --to=u
offers 'gb2312 gbk utf-8 auto' kelsor -f ''
offers 'gb2312 gbk' kelsor --from = gb
offers '--from=gb2312 --from=gbk --from=utf-8 --from=auto' kelsor --from=
offers 'examples' kelsor -d ex
offers '' kelsor --directory = READ
offers '--directory=examples' kelsor --directory=ex
offers 'README.md' kelsor -o READ
offers 'README.md' kelsor --output = READ
offers '--output=README.md' kelsor --output=READ
offers '' kelsor -s ''
offers '' kelsor --suffix =
offers '' kelsor --suffix=
offers 'README.md' kelsor -r READ
exit $status
