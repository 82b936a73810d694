#!/usr/bin/env bash
# After a ctest run: report-skips.sh SKIP_LOG RESULTS. SKIP_LOG holds the
# "test: case: reason" lines of the cases that could not run
# (tests/e2e/lib/orqtest.py), RESULTS is ctest's JUnit file. Lists the reasons,
# one at a time with the cases per test. Exit code 1 when a test was skipped
# and CI=true (CI must run every test), else 0.
set -euo pipefail
log="$1"; results="$2"
# ctest's own count of the tests it did not run (SKIP_RETURN_CODE and the like)
skipped=0
[ -f "$results" ] && skipped=$(grep -c '<testcase [^>]*status="notrun"' "$results" || true)
[ -s "$log" ] || [ "$skipped" -gt 0 ] || exit 0
echo >&2
echo "test: $skipped tests skipped, not passed; what could not run here, and why:" >&2
[ -f "$log" ] && /usr/bin/python3 - "$log" >&2 <<'PY'
import sys
reasons = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    test, case, reason = (line.rstrip("\n").split(": ", 2) + ["", ""])[:3]
    reasons.setdefault(reason, {}).setdefault(test, []).append(case)
for reason, tests in reasons.items():
    print("  " + reason)
    for test, cases in tests.items():
        shown = ", ".join(cases[:3]) + (", ..." if len(cases) > 3 else "")
        print("    %s: %d case%s (%s)" % (test, len(cases), "" if len(cases) == 1 else "s", shown))
print("  (every case with its reason: %s)" % sys.argv[1])
PY
if [ "${CI:-}" = true ]; then
  echo "test: CI runs every test: a skipped test fails the run" >&2
  exit 1
fi
exit 0
