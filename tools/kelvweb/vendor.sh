#!/usr/bin/env bash
# The npm packages the pages load, installed as web/package-lock.json pins
# them (their integrity checked by npm ci), and their files copied flat into
# OUT: kelvweb serves them at /static/vendor/. Usage: vendor.sh WEB_DIR WORK_DIR OUT
set -euo pipefail
web=$1 work=$2 out=$3
mkdir -p "$work" "$out"
cp "$web/package.json" "$web/package-lock.json" "$work/"
(cd "$work" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error)
modules=$work/node_modules
cp "$modules/@xterm/xterm/lib/xterm.js" "$modules/@xterm/xterm/css/xterm.css" \
   "$modules/@xterm/addon-fit/lib/addon-fit.js" \
   "$modules"/asciinema-player/dist/bundle/asciinema-player*.js \
   "$modules/asciinema-player/dist/bundle/asciinema-player.css" "$out/"
touch "$out"
