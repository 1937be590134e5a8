# SPDX-License-Identifier: Apache-2.0
# Bash completion of rtp-probe: subcommands, options, and the values of
# options that name a file or an interface or take one of a set. The subcommands and options are
# read from the help of the rtp-probe being completed, so that they are those
# of the installed version, whatever it adds.

# The options in the help of "$1 [$2] --help", a line "NAME TYPE" each
# ("--csv FILE", "--blocking"): CLI11 writes an option's name and value type,
# then two or more spaces and its description.
_rtp_probe_options() {
  "$1" ${2:+"$2"} --help 2>/dev/null | awk '
    /^Options:/ { listed = 1; next }
    listed && /^$/ { exit }
    listed && /^ +-/ {
      line = $0
      sub(/^ +/, "", line)
      cut = index(line, "  ")
      if (cut > 0) line = substr(line, 1, cut - 1)
      count = split(line, part, " ")
      name = part[1]
      sub(/^-[a-zA-Z],/, "", name)
      print name, (count > 1 ? part[2] : "")
    }'
}

_rtp_probe_subcommands() {
  "$1" --help 2>/dev/null | sed -n -e '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

_rtp_probe() {
  local tool=${COMP_WORDS[0]}
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  local subcommands subcommand="" word i
  subcommands=$(_rtp_probe_subcommands "$tool")
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ " ${subcommands//$'\n'/ } " == *" $word "* ]]; then
      subcommand=$word
      break
    fi
  done

  local options
  options=$(_rtp_probe_options "$tool" "$subcommand")
  # The value of the option before: a file, an interface, or what only the
  # user knows (an address, a number).
  if [[ $prev == --* ]]; then
    local type
    type=$(awk -v name="$prev" '$1 == name { print $2; exit }' <<<"$options")
    case "$type" in
      "") ;;
      FILE | FILE:*)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
      *:\{*\}*)
        # One of a set: TEXT:{pcmu,opus,video}=pcmu.
        local choices=${type#*\{}
        choices=${choices%%\}*}
        mapfile -t COMPREPLY < <(compgen -W "${choices//,/ }" -- "$cur")
        return 0
        ;;
      NAME)
        mapfile -t COMPREPLY < <(compgen -W "$(ls /sys/class/net 2>/dev/null)" -- "$cur")
        return 0
        ;;
      *) return 0 ;;
    esac
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(awk '{ print $1 }' <<<"$options")" -- "$cur")
  elif [ -z "$subcommand" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
  elif [ "$subcommand" = analyze ]; then
    # The capture file.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
  return 0
}
complete -F _rtp_probe rtp-probe
