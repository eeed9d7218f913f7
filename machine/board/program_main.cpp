#include "machine/machine.h"
#include "machine/program.h"
#include "machine/runtime.h"

int main(int argc, char** argv)
{
    machine_start();
    dos_exit(dos_main(argc, argv));
}
