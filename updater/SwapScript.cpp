#include "SwapScript.h"

namespace kestrow {

// Started detached, it outlives the program. Without a test profile it starts the bundle's
// executable in a session of its own, as a desktop launcher would.
const char* const swapScript = R"SH(#!/bin/sh
PID="$1"; APP="$2"; NEW="$3"; OLD="$4"; OK="$5"; BACK="$6"; BUILD="$7"; EXTRA="$8"; BLOCKED="$9"
start() {
  if [ -n "$KESTROW_PROFILE" ]; then "$APP/Contents/MacOS/Kestrow" $KESTROW_TEST_ARGS "$@" >/dev/null 2>&1 &
  else /usr/bin/setsid "$APP/Contents/MacOS/Kestrow" "$@" </dev/null >/dev/null 2>&1 & fi
}
i=0; while kill -0 "$PID" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i+1)); done
rm -rf "$OLD"
if ! mv "$APP" "$OLD"; then printf %s "$BUILD" > "$BLOCKED"; start; exit 1; fi
if ! mv "$NEW" "$APP"; then mv "$OLD" "$APP"; printf %s "$BUILD" > "$BLOCKED"; start; exit 1; fi
rm -f "$OK"
start --after-update $EXTRA
n=0; while [ ! -f "$OK" ] && [ $n -lt ${KESTROW_UPDATE_WAIT:-120} ]; do sleep 1; n=$((n+1)); done
if [ -f "$OK" ]; then rm -rf "$OLD"; exit 0; fi
/usr/bin/pkill -f "$APP/Contents/MacOS/Kestrow"; sleep 2
rm -rf "$APP.failed"; mv "$APP" "$APP.failed" && mv "$OLD" "$APP" && rm -rf "$APP.failed"
printf %s "$BUILD" > "$BACK"
start)SH";

QStringList swapArguments(const QString& scriptPath, const SwapPlan& plan)
{
    return {scriptPath,     QString::number(plan.pid), plan.app,   plan.fresh,
            plan.old,       plan.cameUp,               plan.rolledBack, plan.build,
            plan.extra.join(QLatin1Char(' ')),         plan.blocked};
}

} // namespace kestrow
