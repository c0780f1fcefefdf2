// ARDserver, and under the names ARDpasswd and ARDuseradd its account tools.
#include "daemon/Startup.h"

int main(int argc, char** argv) { return Startup::main(argc, argv); }
