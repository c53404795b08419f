#include "tool/cycle.h"

int main(int argc, char** argv) { return korvel::KorvelMain(argc, argv); }
