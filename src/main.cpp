#include "driver.h"

int main(int argc, char** argv) { return kelsor::Main(argc, argv); }
