# Sourced by the demo and the whole-process measurement: a local icecast2 on
# 127.0.0.1 with a configuration written for the run.
#   icecast_local_start DIR PORT SOURCE_PASSWORD ADMIN_PASSWORD [SOURCES [TLS_PORT BUNDLE]]
#     -> sets icecast_pid
#     SOURCES: how many source connections it takes (64 unless given)
#     TLS_PORT, BUNDLE: a second listen socket that serves TLS with the
#       certificate and key in the PEM file BUNDLE
#   icecast_local_stop
icecast_pid=""

icecast_local_start() {
  local dir=$1 port=$2 source_password=$3 admin_password=$4 sources=${5:-64} owner="" logdir=$1/log
  local tls_socket="" tls_path=""
  if [ -n "${6:-}" ]; then
    tls_socket="<listen-socket><port>$6</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>"
    tls_path="<ssl-certificate>$7</ssl-certificate>"
  fi
  rm -rf "$dir/log"
  mkdir -p "$dir/log"
  if [ "$(id -u)" -eq 0 ]; then
    # icecast2 will not run as root; it changes to an unprivileged user, who
    # must reach its logs. When a folder above dir is closed to others (a
    # checkout under /root, say), the logs go to a folder of their own under
    # /tmp and dir/log points there.
    owner="<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
    if ! runuser -u nobody -- test -x "$dir" 2>/dev/null; then
      logdir=$(mktemp -d /tmp/amcast-icecast-log.XXXXXX)
      rmdir "$dir/log"
      ln -s "$logdir" "$dir/log"
    fi
    chown -R nobody:nogroup "$logdir"
  fi
  cat >"$dir/icecast.xml" <<XML
<icecast>
  <location>amcast</location>
  <admin>root@localhost</admin>
  <limits><clients>$((sources + 100))</clients><sources>$sources</sources><source-timeout>10</source-timeout></limits>
  <authentication>
    <source-password>$source_password</source-password>
    <admin-user>admin</admin-user>
    <admin-password>$admin_password</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>$tls_socket
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$logdir</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>$tls_path
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot>$owner</security>
</icecast>
XML
  # icecast2 2.4.4 can crash when a connection comes in while it is still
  # starting; a server that did not survive its first seconds is started again.
  local attempt i
  for attempt in 1 2 3; do
    icecast2 -c "$dir/icecast.xml" >"$dir/log/icecast.out" 2>&1 &
    icecast_pid=$!
    for i in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      kill -0 "$icecast_pid" 2>/dev/null || break
      sleep 0.1
    done
    # Listening, and it is this server that listens (one that could not bind
    # the port ends at once), and it is still there a moment later.
    sleep 0.5
    if kill -0 "$icecast_pid" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    kill "$icecast_pid" 2>/dev/null || true
    wait "$icecast_pid" 2>/dev/null || true
  done
  icecast_pid=""
  echo "icecast2 did not start on port $port; see $dir/log" >&2
  return 1
}

icecast_local_stop() {
  if [ -n "$icecast_pid" ]; then
    kill "$icecast_pid" 2>/dev/null || true
    wait "$icecast_pid" 2>/dev/null || true
    icecast_pid=""
  fi
  return 0
}

# The first port from $1 on that nothing on 127.0.0.1 listens on.
free_local_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# A random password for one run.
random_password() {
  head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n'
}
