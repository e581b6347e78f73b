# Shared pieces of the service scripts; sourced, not run.

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  # The system's interpreter without site packages starts in a fraction of
  # the time a version-manager shim takes.
  local py=python3
  [ -x /usr/bin/python3 ] && py="/usr/bin/python3 -S"
  $py - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# Waits until something accepts connections on 127.0.0.1:$1, up to $2 seconds
# (default 60). Non-zero when nothing did.
wait_port() {
  local port=$1 limit=${2:-60} host=${3:-127.0.0.1} deadline
  deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on $host:$port after ${limit}s" >&2
  return 1
}

# Ends the process whose pid is in file $1 (TERM, then KILL after $2 seconds,
# default 20) and removes the file.
stop_pidfile() {
  local file=$1 limit=${2:-20} pid deadline
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + limit))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}
