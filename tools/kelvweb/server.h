// The web server: the pages, the login, the nodes' screens and the callers'
// terminals, on one thread.
#pragma once
#include "tools/kelvweb/options.h"

// Serves until SIGINT or SIGTERM; the exit status.
int web_serve(const WebOptions& options);
