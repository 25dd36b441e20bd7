// The Dovra launcher.
#include "launcher/app.hpp"

int main(int argc, char** argv) { dovra::launcher::run(argc, argv); }
