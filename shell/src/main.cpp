#include "desktop/run.hpp"

int main() { return mirval::run_desktop(); }
