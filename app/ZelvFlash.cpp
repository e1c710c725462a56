// ZelvFlash: writes firmware into the pump and sends its calibration commands.
#include "Program.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
