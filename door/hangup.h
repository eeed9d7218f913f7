#pragma once

// Disconnects a remote caller: DTR down until the carrier goes, then the
// modem's escape and hang-up command. Returns when the carrier is gone or
// both waits have run out.
void door_hangup();
