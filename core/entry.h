#pragma once
// Chooses what the program is from the name it was started under, then runs the request.
int program_main(int argc, char** argv);
