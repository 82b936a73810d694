# Sourced: a test or bench session: one private virtual X display and one
# persistent wineserver for the whole run, both stopped on exit.
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
orq_session_end() {
  wineserver -k 2>/dev/null || true
  orq_stop_xvfb
}
orq_session_start() {
  orq_ensure_prefix
  orq_start_xvfb
  trap orq_session_end EXIT
  trap 'exit 130' INT TERM
  export DISPLAY="$ORQ_TEST_DISPLAY"
  # A server of this prefix that still runs (a session of one's own by hand)
  # serves as well; only a missing one is started.
  wineserver -p 2>/dev/null || true
  # Warm the server up once: the first program of a session pays for it.
  timeout 60 wine cmd /c exit >/dev/null 2>&1 || true
}
