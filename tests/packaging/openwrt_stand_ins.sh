# shellcheck shell=sh
# Stand-ins for the functions an OpenWrt init script gets from rc.common,
# functions.sh (UCI) and procd.sh: UCI reads files in $UCI_CONFIG_DIR,
# procd prints each call on a line, arguments in <>.

# config_load NAME: /etc/config/NAME (here $UCI_CONFIG_DIR/NAME) into
# CONFIG_<section>_<option>, as functions.sh does. Understands the UCI file
# syntax the package uses: config TYPE NAME, option NAME VALUE, values
# single-quoted, double-quoted or bare.
config_load() {
  [ -f "$UCI_CONFIG_DIR/$1" ] || return 0
  eval "$(awk -v q="'" '
    function unquote(s) {
      if (s ~ /^'"'"'.*'"'"'$/ || s ~ /^".*"$/) return substr(s, 2, length(s) - 2)
      return s
    }
    function shell_quoted(s) { gsub(q, q "\\" q q, s); return q s q }
    $1 == "config" { section = unquote($3); next }
    $1 == "option" {
      name = $2
      value = $0
      sub(/^[ \t]*option[ \t]+[^ \t]+[ \t]+/, "", value)
      sub(/[ \t]+$/, "", value)
      print "CONFIG_" section "_" name "=" shell_quoted(unquote(value))
    }' "$UCI_CONFIG_DIR/$1")"
}

# config_get VAR SECTION OPTION [DEFAULT]
config_get() { eval "$1=\${CONFIG_$2_$3:-\${4:-}}"; }

# config_get_bool VAR SECTION OPTION [DEFAULT]: 1 or 0.
config_get_bool() {
  config_get "$1" "$2" "$3" "${4:-}"
  eval "_v=\$$1"
  case $_v in
    1 | on | true | yes | enabled) _v=1 ;;
    0 | off | false | no | disabled) _v=0 ;;
    *) _v=${4:-} ;;
  esac
  eval "$1=\$_v"
}

_procd_say() {
  printf '%s' "$1"
  shift
  for _a in "$@"; do printf ' <%s>' "$_a"; done
  echo
}
# The command line is printed whole at procd_close_instance, as procd gets
# it: procd_set_param command starts it, procd_append_param command adds.
_procd_command=
procd_open_instance() {
  _procd_command=
  _procd_say open_instance "$@"
}
procd_set_param() {
  if [ "$1" = command ]; then
    shift
    _procd_command=
    for _a in "$@"; do _procd_command="$_procd_command <$_a>"; done
  else
    _procd_say "$@"
  fi
}
procd_append_param() {
  [ "$1" = command ] || { echo "procd_append_param of $1 is not expected"; return 1; }
  shift
  for _a in "$@"; do _procd_command="$_procd_command <$_a>"; done
}
procd_close_instance() {
  echo "command$_procd_command"
  _procd_say close_instance "$@"
}
procd_add_reload_trigger() { _procd_say reload_trigger "$@"; }
