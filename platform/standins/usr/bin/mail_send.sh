#!/bin/sh
# The mail sending script: hands every complete mail of /mnt/disc/mailstorage
# (*.mail; mails still being written are *.tmp) to the SMTP relay with
# Debian's msmtp, and removes a mail only once the relay has accepted it. A
# mail the relay refuses, or a relay that is down, leaves the mail queued for
# the next run.
#
# The relay: the "root" line of /etc/ssmtp/revaliases (root:FROM:HOST:PORT,
# as the setup service writes it), else mailhub= of /etc/ssmtp/ssmtp.conf
# (HOST or HOST:PORT, port 25 by default). AuthUser=/AuthPass= (and
# AuthMethod=cram-md5) of ssmtp.conf switch on authentication, UseTLS=YES /
# UseSTARTTLS=YES encryption. The
# envelope sender is FROM of revaliases (else root= of ssmtp.conf); the
# recipients are the To: lines of each mail.
#
# Runs are serialised by a lock (/var/run/mail_send.lock), so that the notification
# daemon's children, which each run the script, never send a mail twice.
here=$(dirname "$(readlink -f "$0")")
. "$here/../lib/deepvault/platform.sh"
dv_init "$(cd "$here/../.." && pwd -P)"
dv_record mail_send.sh "$@"

queue=$(dv_path /mnt/disc/mailstorage)
conf=$(dv_path /etc/ssmtp/ssmtp.conf)
aliases=$(dv_path /etc/ssmtp/revaliases)
[ -d "$queue" ] || exit 0
# Nothing queued: nothing to do, and no relay needed.
set -- "$queue"/*.mail
[ -f "$1" ] || exit 0

if ! command -v msmtp >/dev/null 2>&1; then
	echo "mail_send.sh: msmtp is not installed; mails stay queued" >&2
	exit 1
fi

# A value of ssmtp.conf (KEY=value, case of the key ignored).
conf_value() {
	[ -r "$conf" ] || return 0
	sed -n "s/^[ 	]*$1[ 	]*=[ 	]*//Ip" "$conf" | head -n 1 | tr -d '\r'
}

from= host= port=
if [ -r "$aliases" ]; then
	line=$(grep '^root' "$aliases" | head -n 1 | tr -d '\r')
	from=$(printf '%s\n' "$line" | cut -d: -f2)
	host=$(printf '%s\n' "$line" | cut -s -d: -f3)
	port=$(printf '%s\n' "$line" | cut -s -d: -f4)
fi
if [ -z "$host" ]; then
	hub=$(conf_value mailhub)
	host=${hub%%:*}
	case "$hub" in *:*) port=${hub##*:} ;; esac
fi
[ -n "$port" ] || port=25
[ -n "$from" ] || from=$(conf_value root)
if [ -z "$host" ]; then
	echo "mail_send.sh: no relay in /etc/ssmtp; mails stay queued" >&2
	exit 1
fi

# msmtp's settings in a file of our own (the password never appears on a
# command line).
tmpdir=$(dv_path /tmp)
mkdir -p "$tmpdir" 2>/dev/null
settings=$(mktemp "$tmpdir/mail_send.XXXXXX") || exit 1
secret=$(mktemp "$tmpdir/mail_send.XXXXXX") || { rm -f "$settings"; exit 1; }
trap 'rm -f "$settings" "$secret"' EXIT INT TERM
chmod 600 "$settings" "$secret"
user=$(conf_value AuthUser)
pass=$(conf_value AuthPass)
tls=off
starttls=off
case "$(conf_value UseTLS)" in [Yy]*) tls=on ;; esac
case "$(conf_value UseSTARTTLS)" in [Yy]*) tls=on starttls=on ;; esac
{
	echo "account default"
	echo "host $host"
	echo "port $port"
	echo "timeout 30"
	echo "tls $tls"
	echo "tls_starttls $starttls"
	[ "$tls" = on ] && echo "tls_trust_file system"
	if [ -n "$user" ]; then
		# As ssmtp: AuthMethod=cram-md5 when asked, else the plain method,
		# which msmtp only picks by itself on an encrypted connection.
		case "$(conf_value AuthMethod)" in
		[Cc][Rr][Aa][Mm]-[Mm][Dd]5) echo "auth cram-md5" ;;
		*) [ "$tls" = on ] && echo "auth on" || echo "auth plain" ;;
		esac
		echo "user $user"
		# The password as it stands, whatever bytes it holds: msmtp reads it
		# from a file of its own rather than from its settings syntax.
		printf '%s\n' "$pass" >"$secret"
		echo "passwordeval \"cat '$secret'\""
	else
		echo "auth off"
	fi
	[ -n "$from" ] && echo "from $from"
	echo "syslog off"
} >"$settings"

rundir=$(dv_path /var/run)
mkdir -p "$rundir" 2>/dev/null
exec 9>"$rundir/mail_send.lock"
flock -w 300 9 || exit 1

rc=0
for mail in "$queue"/*.mail; do
	[ -f "$mail" ] || continue
	if msmtp -C "$settings" -t <"$mail" >/dev/null 2>&1; then
		rm -f "$mail"
	else
		rc=1
	fi
done
exit $rc
