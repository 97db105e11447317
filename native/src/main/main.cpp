// Process entry: hands over to the start-up sequence. The command line is deliberately not read;
// no argument changes what the application does.
#include "main/startup.h"

int main() { return kiv::run_application(); }
