# Shared helpers for the test peer scripts (sourced, not run).
# Every peer keeps all its state in the folder it is given; the lines it prints on start are also kept in
# DIR/peer.env so that `stop` (and people debugging a run) can read them back.

peer_name="${0##*/}"

peer_die() {
    echo "$peer_name: $*" >&2
    exit 1
}

peer_usage() {
    echo "usage: $peer_name start|stop DIR" >&2
    exit 2
}

# Checks the arguments common to every peer script and sets `action` and `dir` (absolute).
peer_parse_args() {
    [ $# -eq 2 ] || peer_usage
    action="$1"
    case "$action" in start | stop) ;; *) peer_usage ;; esac
    if [ ! -d "$2" ]; then
        # Nothing can run from a folder that is gone: stopping it is done already.
        [ "$action" = stop ] && exit 0
        peer_die "folder $2 does not exist"
    fi
    dir="$(cd "$2" && pwd -P)"
}

# A random secret made of URL- and shell-safe characters, so it can sit in a URL or a KEY=VALUE line as is.
peer_secret() {
    head -c 18 /dev/urandom | base64 | tr '+/' '-_'
}

# True when something listens on 127.0.0.1:$1 (or on every address at that port).
peer_port_busy() {
    if command -v ss >/dev/null 2>&1; then
        [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
    else
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
    fi
}

# A port below the kernel's ephemeral range (so outgoing connections do not take it) that nothing listens on.
# Another process may still take it before the peer binds it: callers retry when the peer reports that.
peer_free_port() {
    local port _
    for _ in $(seq 1 200); do
        port=$((20000 + RANDOM % 12000))
        if ! peer_port_busy "$port"; then
            echo "$port"
            return 0
        fi
    done
    peer_die "found no free loopback port"
}

# True when the log file says the listening address was taken.
peer_port_taken_in() {
    [ -f "$1" ] && grep -qiE 'address already in use|EADDRINUSE|errno=98' "$1"
}

# True while process $1 exists and is not a zombie (a zombie that nobody reaps has stopped all the same).
peer_alive() {
    local state
    [ -n "$1" ] || return 1
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Runs "$@" every 0.1 s until it succeeds; fails after $1 seconds. Each try must bound its own time (a server
# that took the port may accept connections and never answer). With PEER_WATCH_PID set, fails at once when
# that process has gone, so a peer that dies on start is reported without waiting for the whole time.
peer_wait_for() {
    local timeout="$1" deadline
    shift
    deadline=$((SECONDS + timeout))
    while true; do
        if [ -n "${PEER_WATCH_PID:-}" ] && ! peer_alive "$PEER_WATCH_PID"; then return 1; fi
        if "$@" >/dev/null 2>&1; then return 0; fi
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# Stops process $1 with SIGTERM, then SIGKILL after $2 seconds, and returns once it is gone.
peer_stop_pid() {
    local pid="$1" timeout="${2:-20}" deadline
    peer_alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + timeout))
    while peer_alive "$pid"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "$peer_name: process $pid did not stop within ${timeout}s, killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
            deadline=$((SECONDS + 5))
            while peer_alive "$pid"; do
                [ "$SECONDS" -lt "$deadline" ] || peer_die "process $pid survived SIGKILL"
                sleep 0.05
            done
            return 0
        fi
        sleep 0.05
    done
}

# The system user a daemon runs as when this script runs as root (some daemons refuse root, and none needs
# it): the first existing of the given names, else nobody. Empty when not root: then the daemon runs as us.
peer_daemon_user() {
    local u
    [ "$(id -u)" -eq 0 ] || return 0
    for u in "$@" nobody; do
        if id -u "$u" >/dev/null 2>&1; then
            echo "$u"
            return 0
        fi
    done
    peer_die "no unprivileged user to run the daemon as"
}

# Sets the array peer_as to the command prefix that runs a program as user $1 (empty prefix for ourselves).
peer_as_user() {
    peer_as=()
    [ -z "$1" ] || peer_as=(setpriv "--reuid=$1" "--regid=$(id -g "$1")" --clear-groups --)
}

# Runs "$@" as user $1 (as ourselves when $1 is empty).
peer_run_as() {
    peer_as_user "$1"
    shift
    "${peer_as[@]}" "$@"
}

# Makes a folder owned by the daemon user, reachable through $dir (which mkdtemp made private to us).
peer_owned_dir() {
    local user="$1" path="$2"
    mkdir -p "$path"
    chmod 0700 "$path"
    if [ -n "$user" ]; then
        chmod 0711 "$dir"
        chown "$user:$(id -gn "$user")" "$path"
    fi
}

# Prints the KEY=VALUE lines given as arguments and keeps them in $dir/peer.env.
peer_publish() {
    printf '%s\n' "$@" >"$dir/peer.env"
    chmod 0600 "$dir/peer.env"
    cat "$dir/peer.env"
}

# Shows the tail of a log file on stderr, to explain a failed start.
peer_show_log() {
    if [ -f "$1" ]; then
        echo "--- last lines of $1:" >&2
        tail -n 30 "$1" >&2
    fi
}

# With PEER_OWNER_PID set (the test process), starts a watchdog that stops the peer once that process has
# gone, so that a test that crashes or is killed leaves no server behind, even one killed while this script
# still starts the server. It waits for this script to end first; `stop` ends the watchdog before the server.
peer_watch_owner() {
    local script
    [ -n "${PEER_OWNER_PID:-}" ] || return 0
    script="$(cd "$(dirname "$0")" && pwd -P)/${0##*/}"
    # shellcheck disable=SC2016 # the inner script takes its values as arguments
    setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -d "$2" ]; do sleep 1; done
        while kill -0 "$4" 2>/dev/null; do sleep 0.2; done
        [ -d "$2" ] && exec "$3" stop "$2"' \
        peer-watchdog "$PEER_OWNER_PID" "$dir" "$script" "$$" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
}

peer_stop_watchdog() {
    local pid deadline
    [ -f "$dir/watchdog.pid" ] || return 0
    pid="$(cat "$dir/watchdog.pid")"
    rm -f "$dir/watchdog.pid"
    # The watchdog runs this very script when it fires: it must not end itself.
    [ "$pid" != "$$" ] || return 0
    kill -TERM -- "-$pid" 2>/dev/null || true
    deadline=$((SECONDS + 5))
    while peer_alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
}
