# Helpers of the package tests (sourced): start an installed program and wait for its
# readiness line, read a document over HTTP, clean up what was started.

# fail TEXT...: the test fails with that reason.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# skip TEXT...: the test is skipped (ctest's SKIP_RETURN_CODE) with that reason.
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# expect_file PATH: fails when it is not there.
expect_file() {
  [ -e "$1" ] || fail "missing $1"
}

started_pid=""
# stop_started: SIGTERM to the started program; it saves its settings and ends, and one
# that is still there after 20 s is killed and fails the test.
stop_started() {
  [ -n "$started_pid" ] || return 0
  local pid=$started_pid status=0
  started_pid=""
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  if ! timeout 20 tail --pid="$pid" -s 0.1 -f /dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    echo "FAIL: pid $pid ignored SIGTERM" >&2
    return 1
  fi
  wait "$pid" 2>/dev/null || status=$?
  [ $status -ne 137 ] || return 1
  return 0
}

# start_until_ready PATTERN DIR PROGRAM ARGS...: starts the program in DIR with its
# standard output on a pipe and waits (30 s at most) for a line matching PATTERN
# (an extended regular expression), which is left in ready_line. The rest of the output
# goes to DIR/stdout.log.
ready_line=""
start_until_ready() {
  local pattern=$1 dir=$2
  shift 2
  local fifo="$dir/ready.fifo"
  mkfifo "$fifo"
  (cd "$dir" && exec "$@" >"$fifo" 2>"$dir/stderr.log" </dev/null) &
  started_pid=$!
  exec {ready_fd}<"$fifo"
  local line deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    if ! IFS= read -r -t 5 line <&"$ready_fd"; then
      kill -0 "$started_pid" 2>/dev/null || fail "$1 ended before it was ready: $(cat "$dir/stderr.log")"
      continue
    fi
    if [[ $line =~ $pattern ]]; then
      ready_line=$line
      # Keep draining, so the program never blocks on a full pipe.
      cat <&"$ready_fd" >"$dir/stdout.log" &
      exec {ready_fd}<&-
      return 0
    fi
  done
  fail "$1 printed no line matching '$pattern' within 30 s: $(cat "$dir/stderr.log")"
}

# http_get HOST PORT PATH: the whole response (status line, headers, body).
http_get() {
  local fd
  exec {fd}<>"/dev/tcp/$1/$2" || fail "cannot connect to $1:$2"
  printf 'GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n' "$3" "$1" "$2" >&"$fd"
  timeout 20 cat <&"$fd"
  exec {fd}<&-
}

# expect_document HOST PORT PATH TEXT: a 200 answer whose body holds TEXT; documents of
# the module answer 400 until it is connected, so that is waited for (30 s at most).
expect_document() {
  local answer deadline=$((SECONDS + 30))
  answer=$(http_get "$1" "$2" "$3")
  while [[ $answer == "HTTP/1.1 400"* ]] && [ $SECONDS -lt $deadline ]; do
    sleep 0.1
    answer=$(http_get "$1" "$2" "$3")
  done
  [[ $answer == "HTTP/1.1 200"* ]] || fail "GET $3: $(printf '%s' "$answer" | head -1)"
  [[ $answer == *"$4"* ]] || fail "GET $3 lacks '$4': $(printf '%s' "$answer" | head -c 600)"
}

# run_installed_server BIN_DIR SCRATCH DATA_DIR: starts BIN_DIR/tarvofx-server --demo
# from an empty working folder with settings in SCRATCH, and reads a page (which must be
# the installed copy under DATA_DIR, marked first) and a document.
run_installed_server() {
  local bin=$1 scratch=$2 data=$3
  local marker="tarvo-installed-copy-$$"
  printf '\n<!-- %s -->\n' "$marker" >>"$data/Web/index.html"
  mkdir -p "$scratch/work" "$scratch/home"
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" \
    start_until_ready 'ready http://127\.0\.0\.1:([0-9]+)/' "$scratch/work" \
    "$bin/tarvofx-server" --demo --web-port 0 --config "$scratch/config.xml"
  local port=${BASH_REMATCH[1]}
  expect_document 127.0.0.1 "$port" /index.html "$marker"
  expect_document 127.0.0.1 "$port" /fresh.xml '<din id="1"'
  expect_document 127.0.0.1 "$port" /is.xml 'lang='
  stop_started || fail "the server did not end on SIGTERM"
  [ -s "$scratch/config.xml" ] || fail "no settings saved at $scratch/config.xml"
}
