// Entry point of the Velmora server.
#include "util/log.hpp"

int main() { return 0; }
