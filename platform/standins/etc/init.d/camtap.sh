#!/bin/sh
# Start script of the capture daemon (camtap); memhub must be running.
#   camtap.sh start | stop | restart | status
here=$(dirname "$(readlink -f "$0")")
. "$here/../../usr/lib/deepvault/platform.sh"
dv_init "$(cd "$here/../.." && pwd -P)"
# Every start and stop is recorded, so that the order in which the setup
# service stops and starts the system can be seen.
dv_record camtap.sh "$@"

case "$1" in
start)
	dv_start camtap
	;;
stop)
	dv_stop camtap
	;;
restart)
	dv_stop camtap
	dv_start camtap
	;;
status)
	dv_status camtap
	exit $?
	;;
*)
	echo "usage: $0 start|stop|restart|status" >&2
	exit 1
	;;
esac
exit 0
