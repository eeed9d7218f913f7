#!/usr/bin/env bash
# The browser tests: kelvweb's pages in headless Chromium, driven by
# puppeteer-core, against a real front door and a real kelvweb from the
# build directory given. The npm packages are installed from web/'s lock
# into BUILD/browser-npm; exit 77 (skipped) with the reason where Node.js,
# npm, Chromium or kelvweb is missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)

skip() {
    echo "skipped: $*"
    exit 77
}

command -v node >/dev/null || skip "needs Node.js (Debian package nodejs)"
command -v npm >/dev/null || skip "needs npm (Debian package npm)"
node_major=$(node -p 'process.versions.node.split(".")[0]')
[ "$node_major" -ge 18 ] || skip "needs Node.js 18 or later (this is $(node --version))"

chromium=${KELV_CHROMIUM:-}
if [ -z "$chromium" ]; then
    for name in chromium chromium-browser google-chrome; do
        chromium=$(command -v "$name" || true)
        [ -n "$chromium" ] && break
    done
fi
[ -n "$chromium" ] && [ -x "$chromium" ] || skip "needs Chromium (Debian package chromium, or KELV_CHROMIUM=PATH)"
for program in kelvweb front_door; do
    [ -x "$build/$program" ] || skip "needs $build/$program (built with the programs)"
done

# The packages of the lock, installed again only when the lock changed.
npm_dir=$build/browser-npm
if ! cmp -s "$source_dir/web/package-lock.json" "$npm_dir/package-lock.json" || [ ! -d "$npm_dir/node_modules" ]; then
    mkdir -p "$npm_dir"
    cp "$source_dir/web/package.json" "$source_dir/web/package-lock.json" "$npm_dir/"
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error) || skip "npm ci failed: the npm registry cannot be reached"
fi

export KELV_CHROMIUM=$chromium KELV_BUILD_DIR=$build KELV_NPM_DIR=$npm_dir
export KELV_SHOTS_DIR=${KELV_SHOTS_DIR:-$build/browser-shots}
exec node --test --test-concurrency=1 "$here"/*.test.mjs
