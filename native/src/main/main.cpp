// Process entry: hands over to the start-up sequence.
#include "main/startup.h"

int main() { return kiv::run_application(); }
