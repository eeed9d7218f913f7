// Every program on the machine defines dos_main; the machine's own main
// starts the machine, calls it and exits through the run-time with its result.
#pragma once

int dos_main(int argc, char** argv);
