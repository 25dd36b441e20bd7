// The Dovra launcher.
#include "launcher/app.hpp"

int main() { dovra::launcher::run(); }
