# Sourced: orq_start_xvfb starts a private virtual X display on a free display
# number and exports ORQ_XVFB_PID and ORQ_TEST_DISPLAY; orq_stop_xvfb ends it.
orq_start_xvfb() {
  local fifo dir n
  dir="$(mktemp -d)"; fifo="$dir/displayfd"; mkfifo "$fifo"
  # Out of the caller's process group: Ctrl+C at the terminal goes to the
  # whole foreground group, and an X server ends on SIGINT (it sets its own
  # handler), so the display would go away under programs that still run. The
  # session's end stops it (orq_stop_xvfb) once they are gone. Where the shell
  # has job control (sourced by hand) the job has a group of its own already,
  # and setsid would fork, leaving $! to a process that is gone at once.
  case $- in
    *m*) Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$fifo" >/dev/null 2>&1 & ;;
    *) setsid Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$fifo" >/dev/null 2>&1 & ;;
  esac
  ORQ_XVFB_PID=$!
  read -r -t 20 n <"$fifo" || { echo "xvfb: did not start" >&2; rm -rf "$dir"; return 1; }
  rm -rf "$dir"
  export ORQ_XVFB_PID ORQ_TEST_DISPLAY=":$n"
}
orq_stop_xvfb() {
  [ -n "${ORQ_XVFB_PID:-}" ] && kill "$ORQ_XVFB_PID" 2>/dev/null && wait "$ORQ_XVFB_PID" 2>/dev/null
  ORQ_XVFB_PID=
}
